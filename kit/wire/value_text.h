#pragma once
// The value text of a call: a readable rendering of a call's values for the audit
// log, derived from the same description as the JSON form.
//
//   strings      "quoted", with \" \\ \n \r \t and \u{1B} for every other control
//                character (C0, DEL, C1, U+2028, U+2029), so no raw line break or
//                tab can reach a log line
//   integers     decimal; Booleans true / false
//   byte strings "<n> bytes", never the content
//   optionals    nil, or Optional(<value>)
//   arrays       [a, b]
//   records      LanternKit.<Type>(label: value, ...)
//   enumerations LanternKit.<Type>.<case>, followed by (values) when the case has any
//
// A member named `_<digits>` is unlabelled: its value is written without a label.
// The plain form (used for a call case with one unlabelled value) drops the
// `LanternKit.<Type>.` in front of an enumeration case and the `LanternKit.` in
// front of a record's type name.
//
// The templates are instantiated for `Call` once, in call.cpp; call
// `callValueText` (kit/wire/call.h) elsewhere.
//
// The text goes into a TextSink, which may be given a byte budget: the audit keeps only the
// start of a value text, and a 48 MiB message must not be rendered whole to be cut.

#include "kit/model/value.h"

#include <string>
#include <string_view>

namespace lw::valuetext {

inline constexpr std::string_view modulePrefix = "LanternKit.";

// Where a value text is written. With a budget, the sink takes pieces until it holds at least
// `budget` bytes and drops everything after, so what it holds is always a prefix of the whole
// text, cut where a piece ends (a code point boundary: pieces are whole code points or ASCII).
// Renderers ask full() to skip work whose output would be dropped.
class TextSink
{
public:
    explicit TextSink(std::size_t budget = std::string::npos) : m_budget(budget) {}

    bool full() const { return m_text.size() >= m_budget; }
    // Bytes still taken before the sink is full.
    std::size_t room() const { return full() ? 0 : m_budget - m_text.size(); }

    TextSink& operator+=(std::string_view piece)
    {
        if (!full()) {
            m_text += piece;
        }
        return *this;
    }
    TextSink& operator+=(char c)
    {
        if (!full()) {
            m_text += c;
        }
        return *this;
    }

    std::string take() { return std::move(m_text); }

private:
    std::string m_text;
    std::size_t m_budget;
};

// Appends the text between quotation marks, escaped as above. Invalid UTF-8 is
// replaced first, so the result is always valid UTF-8. Reads no further into the
// text than the sink has room for.
void appendQuoted(TextSink& out, std::string_view text);

// `_0`, `_1`, ...: a value without a label.
constexpr bool isUnlabelled(std::string_view name)
{
    if (name.size() < 2 || name.front() != '_') {
        return false;
    }
    for (const char c : name.substr(1)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

template <class T>
constexpr std::size_t memberCount()
{
    return boost::mp11::mp_size<RecordMembers<T>>::value;
}

template <class T>
void appendDetailed(TextSink& out, const T& value);

template <class T>
constexpr std::string_view requireTypeName()
{
    static_assert(!typeName<T>.empty(), "give this type its value-text name with LW_TYPE_NAME");
    return typeName<T>;
}

// "(label: value, value, ...)"
template <class T>
void appendMembers(TextSink& out, const T& record)
{
    out += '(';
    bool first = true;
    boost::mp11::mp_for_each<RecordMembers<T>>([&](auto member) {
        if (!first) {
            out += ", ";
        }
        first = false;
        if (!isUnlabelled(member.name)) {
            out += member.name;
            out += ": ";
        }
        appendDetailed(out, record.*member.pointer);
    });
    out += ')';
}

// "<case>" or "<case>(values)" of an enumeration with values.
template <class Variant>
void appendCase(TextSink& out, const Variant& value)
{
    std::visit(
        [&](const auto& c) {
            using Case = std::decay_t<decltype(c)>;
            out += Case::wire;
            if constexpr (memberCount<Case>() > 0) {
                appendMembers(out, c);
            }
        },
        value);
}

template <class T>
void appendDetailed(TextSink& out, const T& value)
{
    if constexpr (std::is_same_v<T, std::string>) {
        appendQuoted(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        out += std::to_string(value);
    } else if constexpr (std::is_same_v<T, Data>) {
        out += std::to_string(value.size());
        out += " bytes";
    } else if constexpr (IsOptional<T>::value) {
        if (value) {
            out += "Optional(";
            appendDetailed(out, *value);
            out += ')';
        } else {
            out += "nil";
        }
    } else if constexpr (IsVector<T>::value) {
        out += '[';
        for (std::size_t i = 0; i < value.size() && !out.full(); ++i) {
            if (i) {
                out += ", ";
            }
            appendDetailed(out, value[i]);
        }
        out += ']';
    } else if constexpr (DescribedEnum<T>) {
        out += modulePrefix;
        out += requireTypeName<T>();
        out += '.';
        const char* name = boost::describe::enum_to_string(value, nullptr);
        out += name ? name : "unknown";
    } else if constexpr (IsVariant<T>::value) {
        out += modulePrefix;
        out += requireTypeName<T>();
        out += '.';
        appendCase(out, value);
    } else if constexpr (DescribedRecord<T>) {
        out += modulePrefix;
        out += requireTypeName<T>();
        appendMembers(out, value);
    } else {
        // Calls hold no floating-point values, dates or maps; add a form here
        // before a call carries one.
        static_assert(sizeof(T) == 0, "this type has no value text");
    }
}

template <class T>
void appendPlain(TextSink& out, const T& value)
{
    if constexpr (DescribedEnum<T>) {
        const char* name = boost::describe::enum_to_string(value, nullptr);
        out += name ? name : "unknown";
    } else if constexpr (IsVariant<T>::value) {
        appendCase(out, value);
    } else if constexpr (DescribedRecord<T>) {
        out += requireTypeName<T>();
        appendMembers(out, value);
    } else {
        appendDetailed(out, value);
    }
}

// The value text of one case of an enumeration with values, on its own (the case
// name is not part of it): empty for a case without values; the plain form of
// the value for a case holding one unlabelled value; else "(label: value, ...)".
template <class Case>
void appendCaseValueText(TextSink& out, const Case& c)
{
    if constexpr (memberCount<Case>() == 1) {
        using Only = boost::mp11::mp_front<RecordMembers<Case>>;
        if constexpr (isUnlabelled(Only::name)) {
            appendPlain(out, c.*Only::pointer);
            return;
        }
    }
    if constexpr (memberCount<Case>() > 0) {
        appendMembers(out, c);
    }
}

} // namespace lw::valuetext
