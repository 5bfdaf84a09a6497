// One HTTP/1.1 exchange with a Docker engine over its unix socket, and the readers of its reply.

#include "host/machine/docker.h"
#include "kit/wire/json_coding.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace lw::docker {

namespace {

std::string_view asText(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The position of the first "\r\n" at or after `from`, or npos.
std::size_t findLineEnd(std::string_view text, std::size_t from)
{
    return text.find("\r\n", from);
}

// A decimal integer of digits only (an optional sign), nothing else.
std::optional<std::int64_t> strictDecimal(std::string_view word)
{
    if (!word.empty() && word.front() == '+') {
        word.remove_prefix(1);
        if (!word.empty() && word.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || error != std::errc{} || end != word.data() + word.size()) {
        return std::nullopt;
    }
    return value;
}

// A positive hexadecimal number of hex digits only; absent for anything else, zero included.
std::optional<std::uint64_t> positiveHex(std::string_view piece)
{
    std::uint64_t value = 0;
    if (piece.empty() || !std::isxdigit(static_cast<unsigned char>(piece.front()))) {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value, 16);
    if (error != std::errc{} || end != piece.data() + piece.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Closes the descriptor on every path out of the exchange.
class SocketHandle
{
public:
    explicit SocketHandle(int fd) : m_fd(fd) {}
    ~SocketHandle()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::string requestText(std::string_view method, std::string_view path, const std::optional<Data>& body)
{
    std::string text;
    text.append(method).append(" ").append(apiPrefix).append(path);
    text.append(" HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n");
    if (body) {
        text.append("Content-Type: application/json\r\nContent-Length: ");
        text.append(std::to_string(body->size())).append("\r\n");
    } else if (method != "GET") {
        text.append("Content-Length: 0\r\n");
    }
    text.append("\r\n");
    if (body) {
        text.append(asText(*body));
    }
    return text;
}

Data dechunk(std::span<const std::uint8_t> body)
{
    const std::string_view text = asText(body);
    Data result;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t lineEnd = findLineEnd(text, position);
        if (lineEnd == std::string_view::npos) {
            break;
        }
        const std::string sizeLine = toValidUtf8(text.substr(position, lineEnd - position));
        // The first non-empty piece before any ";" (a chunk extension follows it).
        std::string_view line = sizeLine;
        std::string_view first;
        while (!line.empty()) {
            const std::size_t semicolon = line.find(';');
            const std::string_view piece = line.substr(0, semicolon);
            if (!piece.empty()) {
                first = piece;
                break;
            }
            if (semicolon == std::string_view::npos) {
                break;
            }
            line.remove_prefix(semicolon + 1);
        }
        const auto size = positiveHex(first);
        if (!size) {
            break;
        }
        const std::size_t dataStart = lineEnd + 2;
        const std::size_t available = text.size() - dataStart;
        const std::size_t taken = *size < available ? static_cast<std::size_t>(*size) : available;
        result.insert(result.end(), body.begin() + static_cast<std::ptrdiff_t>(dataStart),
                      body.begin() + static_cast<std::ptrdiff_t>(dataStart + taken));
        position = std::min(dataStart + taken + 2, text.size());
    }
    return result;
}

std::string demuxLogs(std::span<const std::uint8_t> body)
{
    // The newest lines are kept: the escaped text of a long log (one of control characters most
    // of all, six bytes each) would otherwise not fit its frame at all.
    const auto newestThatFit = [](std::string text) {
        text.erase(0, json::fittingTextSuffix(text, maxLogTextBytes));
        return text;
    };
    const bool framed = body.size() >= 8 && body[0] <= 2 && body[1] == 0 && body[2] == 0 && body[3] == 0;
    if (!framed) {
        return newestThatFit(toValidUtf8(asText(body)));
    }
    std::string joined;
    std::size_t header = 0;
    while (body.size() - header >= 8) {
        const std::uint64_t length = (std::uint64_t{body[header + 4]} << 24) |
                                     (std::uint64_t{body[header + 5]} << 16) |
                                     (std::uint64_t{body[header + 6]} << 8) | std::uint64_t{body[header + 7]};
        const std::size_t start = header + 8;
        const std::size_t taken = std::min<std::uint64_t>(length, body.size() - start);
        joined.append(asText(body.subspan(start, taken)));
        header = start + taken;
    }
    // Joined before decoding, so a character split between two frames comes out whole.
    return newestThatFit(toValidUtf8(joined));
}

std::optional<Answer> readReply(std::span<const std::uint8_t> reply)
{
    const std::string_view text = asText(reply);
    const std::size_t headerEnd = text.find("\r\n\r\n");
    if (headerEnd == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string header = toValidUtf8(text.substr(0, headerEnd));
    Answer answer;
    // The second word of the whole header, words split by spaces only: a status line without a
    // reason phrase runs into the next header line and reads as 0, which the callers treat as an
    // error status.
    std::size_t at = header.find_first_not_of(' ');
    if (at != std::string::npos) {
        at = header.find(' ', at);
    }
    if (at != std::string::npos) {
        at = header.find_first_not_of(' ', at);
    }
    if (at != std::string::npos) {
        const std::size_t end = header.find(' ', at);
        answer.status = strictDecimal(std::string_view(header).substr(at, end - at)).value_or(0);
    }
    const auto body = reply.subspan(headerEnd + 4);
    if (lowered(header).find("transfer-encoding: chunked") != std::string::npos) {
        answer.body = dechunk(body);
    } else {
        answer.body.assign(body.begin(), body.end());
    }
    return answer;
}

std::optional<Answer> request(const std::string& socketPath, std::string_view method, std::string_view path,
                              const std::optional<Data>& body, double timeout)
{
    const SocketHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    timeval limit{};
    limit.tv_sec = timeout > 0 ? static_cast<time_t>(timeout) : 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit: 108 bytes on Linux.
    if (socketPath.size() + 1 > sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }

    const std::string text = requestText(method, path, body);
    // MSG_NOSIGNAL: an engine that already closed its end fails the send instead of raising
    // SIGPIPE in the whole host.
    const ssize_t sent = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 || static_cast<std::size_t>(sent) != text.size()) {
        return std::nullopt;
    }

    Data reply;
    std::vector<std::uint8_t> buffer(receiveSize);
    while (reply.size() <= replyLimit) {
        const ssize_t got = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        reply.insert(reply.end(), buffer.begin(), buffer.begin() + got);
    }
    return readReply(reply);
}

} // namespace lw::docker
