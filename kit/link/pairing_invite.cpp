#include "kit/link/pairing_invite.h"

#include "kit/link/identity.h"
#include "platform/text.h"

namespace lw {
namespace {

constexpr std::string_view scheme = "lanternwick";
constexpr std::string_view host = "pair";
constexpr std::size_t keyAndTokenSize = 32;

bool isAlpha(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (isDigit(c))
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool isUnreserved(char c)
{
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// RFC 3986: the unreserved characters, the delimiters and "%" (checked apart).
bool isUrlCharacter(char c)
{
    static constexpr std::string_view delimiters = ":/?#[]@!$&'()*+,;=";
    return isUnreserved(c) || delimiters.find(c) != std::string_view::npos;
}

std::string percentEncode(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (isUnreserved(c)) {
            out.push_back(c);
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0x0F]);
        }
    }
    return out;
}

// Escapes were checked when the URL was validated. "+" stays "+": a query item is
// not form data.
std::string percentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

bool isWellFormed(std::string_view url)
{
    for (std::size_t i = 0; i < url.size(); ++i) {
        if (url[i] == '%') {
            if (i + 2 >= url.size() || hexValue(url[i + 1]) < 0 || hexValue(url[i + 2]) < 0)
                return false;
            i += 2;
        } else if (!isUrlCharacter(url[i])) {
            return false;
        }
    }
    return true;
}

struct QueryItem
{
    std::string_view name;
    std::optional<std::string_view> value; // absent when the item has no "="
};

// The value of the first item with exactly this name; an item without "=" counts
// as missing even when a later item of the same name has a value.
std::optional<std::string> lookUp(const std::vector<QueryItem>& items, std::string_view name)
{
    for (const QueryItem& item : items) {
        if (percentDecode(item.name) != name)
            continue;
        if (!item.value)
            return std::nullopt;
        return percentDecode(*item.value);
    }
    return std::nullopt;
}

std::optional<Data> readKey(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    auto bytes = base64urlDecode(*text);
    if (!bytes || bytes->size() != keyAndTokenSize)
        return std::nullopt;
    return bytes;
}

} // namespace

std::string PairingInvite::hostId() const
{
    return fingerprint(hostKey);
}

std::string PairingInvite::url() const
{
    std::string joined;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0)
            joined.push_back(',');
        joined += addresses[i];
    }
    std::string text = std::string(scheme) + "://" + std::string(host) + "?n=" + percentEncode(hostName) +
                       "&k=" + percentEncode(base64url(hostKey)) + "&t=" + percentEncode(base64url(token)) +
                       "&a=" + percentEncode(joined);
    if (relay)
        text += "&r=" + percentEncode(*relay);
    return text;
}

std::optional<PairingInvite> PairingInvite::fromUrl(std::string_view url)
{
    auto result = readUrl(url);
    if (auto* invite = std::get_if<PairingInvite>(&result))
        return std::move(*invite);
    return std::nullopt;
}

std::variant<PairingInvite, InviteUrlError> PairingInvite::readUrl(std::string_view url)
{
    if (!isWellFormed(url))
        return InviteUrlError::notAUrl;

    // scheme ":" ["//" authority] path ["?" query] ["#" fragment]
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0]))
        return InviteUrlError::notAUrl;
    const std::string_view urlScheme = url.substr(0, colon);
    for (char c : urlScheme) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
            return InviteUrlError::notAUrl;
    }
    if (urlScheme != scheme)
        return InviteUrlError::wrongScheme;

    std::string_view rest = url.substr(colon + 1);
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    std::optional<std::string_view> query;
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }

    if (!rest.starts_with("//"))
        return InviteUrlError::wrongHost;
    std::string_view authority = rest.substr(2);
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos)
        authority = authority.substr(0, slash);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (const std::size_t portColon = authority.rfind(':'); portColon != std::string_view::npos) {
        for (char c : authority.substr(portColon + 1)) {
            if (!isDigit(c))
                return InviteUrlError::notAUrl;
        }
        authority = authority.substr(0, portColon);
    }
    if (authority != host)
        return InviteUrlError::wrongHost;

    if (!query)
        return InviteUrlError::noQuery;
    std::vector<QueryItem> items;
    std::string_view remaining = *query;
    while (true) {
        const std::size_t amp = remaining.find('&');
        const std::string_view item = remaining.substr(0, amp);
        if (const std::size_t eq = item.find('='); eq == std::string_view::npos)
            items.push_back({item, std::nullopt});
        else
            items.push_back({item.substr(0, eq), item.substr(eq + 1)});
        if (amp == std::string_view::npos)
            break;
        remaining = remaining.substr(amp + 1);
    }

    PairingInvite invite;
    auto name = lookUp(items, "n");
    if (!name)
        return InviteUrlError::noHostName;
    if (!isValidUtf8(*name))
        return InviteUrlError::invalidText;
    invite.hostName = std::move(*name);

    auto hostKey = readKey(lookUp(items, "k"));
    if (!hostKey)
        return InviteUrlError::badHostKey;
    invite.hostKey = std::move(*hostKey);

    auto token = readKey(lookUp(items, "t"));
    if (!token)
        return InviteUrlError::badToken;
    invite.token = std::move(*token);

    const std::string addresses = lookUp(items, "a").value_or("");
    if (!isValidUtf8(addresses))
        return InviteUrlError::invalidText;
    std::size_t start = 0;
    while (start <= addresses.size()) {
        const std::size_t comma = std::min(addresses.find(',', start), addresses.size());
        if (comma > start)
            invite.addresses.push_back(addresses.substr(start, comma - start));
        start = comma + 1;
    }

    if (auto relay = lookUp(items, "r")) {
        if (!isValidUtf8(*relay))
            return InviteUrlError::invalidText;
        invite.relay = std::move(*relay);
    }
    return invite;
}

} // namespace lw
