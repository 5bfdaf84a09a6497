#pragma once
// The one JSON writer and reader for wire values, the handshake hellos and the
// stored device list. Both are stateless, so every thread uses them at once.
//
// Writing: compact UTF-8, the solidus escaped, doubles in their shortest
// round-trip form (a whole value without a fraction, except negative
// zero, written "-0.0" so its sign survives a read), 64-bit integers exact, Data
// as padded Base64, an absent optional left out. A NaN or an infinity anywhere
// fails the whole encoding, naming the key path; no partial text is returned.
//
// Reading: strict JSON (nlohmann's parser: UTF-8 and surrogates checked, no
// comments, nothing after the value), then strict decoding: wrong kinds, missing
// or null required members, integers the field cannot hold exactly, unknown
// enumeration strings and invalid Base64 all fail with the error kind and the key
// path. Unknown members are ignored at every depth. A failed decode fills nothing.
//
// To keep builds fast, instantiate encode/decode of the big variants in one .cpp
// and call those functions elsewhere.

#include "kit/model/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::json {

enum class ErrorKind
{
    typeMismatch,
    valueNotFound,
    keyNotFound,
    dataCorrupted
};

std::string_view errorKindName(ErrorKind kind);

// The keys and array positions that led to a value: "call._1.signal.pid", "[2].name".
// Pushing and popping allocate nothing once the path is as deep as it gets: keys are
// views of member names or of keys held by the value being coded, which outlive the
// call; the text is made only when an error needs it.
class KeyPath
{
public:
    void push(std::string_view key) { m_parts.push_back({key, 0, false}); }
    void push(std::size_t index) { m_parts.push_back({{}, index, true}); }
    void pop() { m_parts.pop_back(); }
    std::string text() const;

private:
    struct Part
    {
        std::string_view key;
        std::size_t index;
        bool isIndex;
    };
    std::vector<Part> m_parts;
};

class DecodingError : public std::runtime_error
{
public:
    DecodingError(ErrorKind kind, std::string path, std::string description);
    ErrorKind kind;
    std::string path;
    std::string description;
};

class EncodingError : public std::runtime_error
{
public:
    EncodingError(std::string path, std::string description);
    std::string path;
    std::string description;
};

// The text would pass the writer's limit: it stops there, so a value too large to send is never
// written out whole only to be refused.
class TooLargeError : public std::runtime_error
{
public:
    explicit TooLargeError(std::size_t limit);
    std::size_t limit;
};

// The length of a string's JSON text, quotes included, as Writer::string writes it.
std::size_t stringTextSize(std::string_view s);

// Where the longest end of the valid UTF-8 text `s` that fits `room` as a JSON string (quotes
// and escapes included, as stringTextSize counts) begins: a character boundary, s.size() when
// not even the quotes fit.
std::size_t fittingTextSuffix(std::string_view s, std::size_t room);

// The length of Data's JSON text, quotes included, as Writer::data writes it: its padded Base64,
// with every "/" written as "\/". Random bytes come out about 1/64 longer than their bare Base64,
// a run of 0xFF bytes twice as long.
std::size_t dataTextSize(std::span<const std::uint8_t> bytes);

// The most the text of `count` bytes can be, whatever they hold: every Base64 character a "/".
constexpr std::size_t dataTextBound(std::size_t count)
{
    return 2 + 2 * ((count + 2) / 3 * 4);
}

// The longest start of `bytes` whose JSON text (dataTextSize) is at most `room`.
std::size_t fittingDataPrefix(std::span<const std::uint8_t> bytes, std::size_t room);

inline constexpr std::string_view invalidCaseCount = "Invalid number of keys found, expected one.";

// Peer input is parsed before the peer is authenticated, so the depth is capped;
// real messages nest under ten levels.
inline constexpr int maxDepth = 64;

// ---------------------------------------------------------------------------
// Writer

// Writes at most `limit` bytes of text: past it, throws TooLargeError (checked before a long
// string or a Base64 block is made, so the text never grows far past the limit).
class Writer
{
public:
    explicit Writer(std::size_t limit = std::numeric_limits<std::size_t>::max()) : m_limit(limit) {}
    void null() { append("null"); }
    void boolean(bool v) { append(v ? "true" : "false"); }
    void string(std::string_view s);
    void number(double v, const KeyPath& path);
    template <class I>
    void integer(I v)
    {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
    }
    void raw(char c)
    {
        m_out += c;
        check();
    }
    // Data as padded Base64.
    void data(const Data& bytes);
    std::string take() { return std::move(m_out); }

private:
    void append(std::string_view text)
    {
        m_out += text;
        check();
    }
    // Throws once the text has passed the limit.
    void check() const
    {
        if (m_out.size() > m_limit) {
            throw TooLargeError(m_limit);
        }
    }
    // Throws when `more` bytes would pass the limit.
    void reserveRoom(std::size_t more) const
    {
        if (more > m_limit || m_out.size() > m_limit - more) {
            throw TooLargeError(m_limit);
        }
    }
    std::size_t m_limit;
    std::string m_out;
};

template <class T>
void write(Writer& w, const T& value, KeyPath& path);

template <class T>
void writeMembers(Writer& w, const T& record, KeyPath& path)
{
    w.raw('{');
    bool first = true;
    boost::mp11::mp_for_each<RecordMembers<T>>([&](auto member) {
        const auto& field = record.*member.pointer;
        using Field = std::decay_t<decltype(field)>;
        if constexpr (IsOptional<Field>::value) {
            if (!field.has_value()) {
                return;
            }
        }
        if (!first) {
            w.raw(',');
        }
        first = false;
        w.string(member.name);
        w.raw(':');
        path.push(member.name);
        write(w, field, path);
        path.pop();
    });
    w.raw('}');
}

template <class T>
void write(Writer& w, const T& value, KeyPath& path)
{
    if constexpr (std::is_same_v<T, std::string>) {
        w.string(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_integral_v<T>) {
        w.integer(value);
    } else if constexpr (std::is_floating_point_v<T>) {
        w.number(static_cast<double>(value), path);
    } else if constexpr (std::is_same_v<T, Date>) {
        w.number(value.seconds, path);
    } else if constexpr (std::is_same_v<T, Data>) {
        w.data(value);
    } else if constexpr (IsOptional<T>::value) {
        if (value) {
            write(w, *value, path);
        } else {
            w.null();
        }
    } else if constexpr (IsVector<T>::value) {
        w.raw('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) {
                w.raw(',');
            }
            path.push(i);
            write(w, value[i], path);
            path.pop();
        }
        w.raw(']');
    } else if constexpr (IsStringMap<T>::value) {
        w.raw('{');
        bool first = true;
        for (const auto& [key, item] : value) {
            if (!first) {
                w.raw(',');
            }
            first = false;
            w.string(key);
            w.raw(':');
            path.push(key);
            write(w, item, path);
            path.pop();
        }
        w.raw('}');
    } else if constexpr (DescribedEnum<T>) {
        const char* name = boost::describe::enum_to_string(value, nullptr);
        if (!name) {
            throw EncodingError(path.text(), "The value is not a case of its enumeration.");
        }
        w.string(name);
    } else if constexpr (IsVariant<T>::value) {
        std::visit(
            [&](const auto& c) {
                using Case = std::decay_t<decltype(c)>;
                w.raw('{');
                w.string(Case::wire);
                w.raw(':');
                path.push(Case::wire);
                writeMembers(w, c, path);
                path.pop();
                w.raw('}');
            },
            value);
    } else if constexpr (DescribedRecord<T>) {
        writeMembers(w, value, path);
    } else {
        static_assert(sizeof(T) == 0, "this type has no JSON form");
    }
}

template <class T>
std::string encode(const T& value, std::size_t limit = std::numeric_limits<std::size_t>::max())
{
    Writer w(limit);
    KeyPath path;
    write(w, value, path);
    return w.take();
}

// ---------------------------------------------------------------------------
// Reader

using Dom = nlohmann::json;

// Parses one JSON value; anything else in the text (a second value, invalid
// UTF-8, nesting deeper than maxDepth) is a data-corrupted error.
Dom parse(std::string_view text);

[[noreturn]] void fail(ErrorKind kind, const KeyPath& path, std::string description);

std::string_view domKindName(const Dom& j);

template <class I>
I readInteger(const Dom& j, const KeyPath& path)
{
    static_assert(std::is_integral_v<I>);
    if (j.is_number_unsigned()) {
        const auto v = j.get<std::uint64_t>();
        if (!std::in_range<I>(v)) {
            fail(ErrorKind::dataCorrupted, path, "Number " + std::to_string(v) + " does not fit.");
        }
        return static_cast<I>(v);
    }
    if (j.is_number_integer()) {
        const auto v = j.get<std::int64_t>();
        if (!std::in_range<I>(v)) {
            fail(ErrorKind::dataCorrupted, path, "Number " + std::to_string(v) + " does not fit.");
        }
        return static_cast<I>(v);
    }
    if (j.is_number_float()) {
        // A fraction or exponent token reads into an integer only when it is whole,
        // in range and small enough (2^53) for its exactness to be certain.
        const double d = j.get<double>();
        constexpr double exactLimit = 9007199254740992.0;
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > exactLimit) {
            fail(ErrorKind::dataCorrupted, path, "Number is not an exact integer.");
        }
        const auto v = static_cast<std::int64_t>(d);
        if (!std::in_range<I>(v)) {
            fail(ErrorKind::dataCorrupted, path, "Number does not fit.");
        }
        return static_cast<I>(v);
    }
    fail(ErrorKind::typeMismatch, path, "Expected a number but found " + std::string(domKindName(j)) + ".");
}

double readDouble(const Dom& j, const KeyPath& path);
std::string readString(const Dom& j, const KeyPath& path);
Data readData(const Dom& j, const KeyPath& path);
void expectObject(const Dom& j, const KeyPath& path);

template <class T>
void read(const Dom& j, T& out, KeyPath& path);

template <class T>
void readMembers(const Dom& j, T& out, KeyPath& path)
{
    expectObject(j, path);
    boost::mp11::mp_for_each<RecordMembers<T>>([&](auto member) {
        auto& field = out.*member.pointer;
        using Field = std::decay_t<decltype(field)>;
        auto it = j.find(member.name);
        if constexpr (IsOptional<Field>::value) {
            if (it == j.end() || it->is_null()) {
                field.reset();
                return;
            }
            path.push(member.name);
            typename Field::value_type v{};
            read(*it, v, path);
            field = std::move(v);
            path.pop();
        } else {
            path.push(member.name);
            if (it == j.end()) {
                fail(ErrorKind::keyNotFound, path, std::string("No value for key \"") + member.name + "\".");
            }
            if (it->is_null()) {
                fail(ErrorKind::valueNotFound, path, "Found null where a value is required.");
            }
            read(*it, field, path);
            path.pop();
        }
    });
}

template <class Variant, std::size_t... I>
void readVariant(const Dom& j, Variant& out, KeyPath& path, std::index_sequence<I...>)
{
    expectObject(j, path);
    std::size_t found = 0;
    std::size_t chosen = 0;
    Dom::const_iterator member;
    auto consider = [&](std::size_t index, std::string_view wire) {
        auto it = j.find(wire);
        if (it != j.end()) {
            ++found;
            chosen = index;
            member = it;
        }
    };
    (consider(I, std::variant_alternative_t<I, Variant>::wire), ...);
    if (found != 1) {
        fail(ErrorKind::typeMismatch, path, std::string(invalidCaseCount));
    }
    auto readCase = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        if (chosen != K) {
            return;
        }
        using Case = std::variant_alternative_t<K, Variant>;
        path.push(Case::wire);
        Case c{};
        readMembers(*member, c, path);
        path.pop();
        out = std::move(c);
    };
    (readCase(std::integral_constant<std::size_t, I>{}), ...);
}

template <class T>
void read(const Dom& j, T& out, KeyPath& path)
{
    if constexpr (std::is_same_v<T, std::string>) {
        out = readString(j, path);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean()) {
            fail(ErrorKind::typeMismatch, path,
                 "Expected a Boolean but found " + std::string(domKindName(j)) + ".");
        }
        out = j.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        out = readInteger<T>(j, path);
    } else if constexpr (std::is_floating_point_v<T>) {
        out = static_cast<T>(readDouble(j, path));
    } else if constexpr (std::is_same_v<T, Date>) {
        out = Date{readDouble(j, path)};
    } else if constexpr (std::is_same_v<T, Data>) {
        out = readData(j, path);
    } else if constexpr (IsOptional<T>::value) {
        if (j.is_null()) {
            out.reset();
        } else {
            typename T::value_type v{};
            read(j, v, path);
            out = std::move(v);
        }
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array()) {
            fail(ErrorKind::typeMismatch, path,
                 "Expected an array but found " + std::string(domKindName(j)) + ".");
        }
        T result;
        result.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            path.push(i);
            if (j[i].is_null() && !IsOptional<typename T::value_type>::value) {
                fail(ErrorKind::valueNotFound, path, "Found null where a value is required.");
            }
            typename T::value_type v{};
            read(j[i], v, path);
            result.push_back(std::move(v));
            path.pop();
        }
        out = std::move(result);
    } else if constexpr (IsStringMap<T>::value) {
        expectObject(j, path);
        T result;
        for (auto it = j.begin(); it != j.end(); ++it) {
            path.push(it.key());
            if (it->is_null()) {
                fail(ErrorKind::valueNotFound, path, "Found null where a value is required.");
            }
            typename T::mapped_type v{};
            read(*it, v, path);
            result.emplace(it.key(), std::move(v));
            path.pop();
        }
        out = std::move(result);
    } else if constexpr (DescribedEnum<T>) {
        const std::string s = readString(j, path);
        T value{};
        bool known = false;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<T>>([&](auto e) {
            if (!known && s == e.name) {
                value = e.value;
                known = true;
            }
        });
        if (!known) {
            fail(ErrorKind::dataCorrupted, path, "Cannot initialize from invalid value \"" + s + "\".");
        }
        out = value;
    } else if constexpr (IsVariant<T>::value) {
        readVariant(j, out, path, std::make_index_sequence<std::variant_size_v<T>>{});
    } else if constexpr (DescribedRecord<T>) {
        T result{};
        readMembers(j, result, path);
        out = std::move(result);
    } else {
        static_assert(sizeof(T) == 0, "this type has no JSON form");
    }
}

template <class T>
T decodeDom(const Dom& dom)
{
    KeyPath path;
    if (dom.is_null()) {
        fail(ErrorKind::valueNotFound, path, "Found null where a value is required.");
    }
    T value{};
    read(dom, value, path);
    return value;
}

template <class T>
T decode(std::string_view text)
{
    return decodeDom<T>(parse(text));
}

template <class T>
T decode(const std::vector<std::uint8_t>& bytes)
{
    return decode<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace lw::json
