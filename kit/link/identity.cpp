#include "kit/link/identity.h"

#include "platform/text.h"

#include <ostream>

namespace lw {

Identity Identity::generate()
{
    return Identity(crypto::X25519PrivateKey::generate());
}

Identity::Identity(crypto::X25519PrivateKey key) : m_key(std::move(key)) {}

Identity Identity::fromRawRepresentation(crypto::ByteView raw)
{
    return Identity(crypto::X25519PrivateKey::fromRaw(raw));
}

Data Identity::publicKey() const
{
    const auto& key = m_key.publicKey();
    return Data(key.begin(), key.end());
}

std::string Identity::id() const
{
    return fingerprint(m_key.publicKey());
}

std::ostream& operator<<(std::ostream& out, const Identity& identity)
{
    return out << "Identity(" << identity.id() << ")";
}

std::string base64url(crypto::ByteView data)
{
    std::string text =
        base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

std::optional<Data> base64urlDecode(std::string_view text)
{
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    std::string decoded;
    if (!base64Decode(standard, decoded))
        return std::nullopt;
    return Data(decoded.begin(), decoded.end());
}

Data randomBytes(std::size_t count)
{
    return crypto::randomBytes(count);
}

} // namespace lw
