#include "tests/support/qr_scan.h"

#include "tests/support/process.h"

#include <cstdint>
#include <fstream>
#include <vector>
#include <zlib.h>

namespace lw::test {
namespace {

std::string stripEscapes(std::string_view text)
{
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            i += 2;
            while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) {
                ++i;
            }
            continue;
        }
        plain += text[i];
    }
    return plain;
}

// The two modules of one character, or none.
std::optional<std::pair<bool, bool>> modulesOf(std::string_view text, std::size_t& at)
{
    if (text[at] == ' ') {
        ++at;
        return std::pair(false, false);
    }
    static const std::pair<std::string_view, std::pair<bool, bool>> blocks[] = {
        {"\u2588", {true, true}}, {"\u2580", {true, false}}, {"\u2584", {false, true}}};
    for (const auto& [glyph, modules] : blocks) {
        if (text.substr(at, glyph.size()) == glyph) {
            at += glyph.size();
            return modules;
        }
    }
    return std::nullopt;
}

void appendChunk(std::string& png, const char* type, const std::string& data)
{
    const auto be32 = [&](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            png += static_cast<char>((value >> shift) & 0xff);
        }
    };
    be32(static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    png += body;
    be32(static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

} // namespace

std::optional<QrMatrix> readQrText(std::string_view text)
{
    const std::string plain = stripEscapes(text);
    std::vector<std::vector<bool>> rows;
    std::size_t start = 0;
    while (start < plain.size()) {
        std::size_t end = plain.find('\n', start);
        if (end == std::string::npos) {
            end = plain.size();
        }
        const std::string_view line = std::string_view(plain).substr(start, end - start);
        std::vector<bool> upper;
        std::vector<bool> lower;
        for (std::size_t at = 0; at < line.size();) {
            const auto modules = modulesOf(line, at);
            if (!modules) {
                return std::nullopt;
            }
            upper.push_back(modules->first);
            lower.push_back(modules->second);
        }
        rows.push_back(std::move(upper));
        rows.push_back(std::move(lower));
        start = end + 1;
    }
    if (rows.empty()) {
        return std::nullopt;
    }
    QrMatrix matrix;
    for (const auto& row : rows) {
        matrix.size = std::max(matrix.size, row.size());
    }
    matrix.size = std::max(matrix.size, rows.size());
    matrix.dark.assign(matrix.size * matrix.size, false);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            matrix.dark[r * matrix.size + c] = rows[r][c];
        }
    }
    return matrix;
}

std::string qrBlock(std::string_view output)
{
    std::string block;
    std::size_t start = 0;
    bool inBlock = false;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string_view line = output.substr(start, end - start);
        const std::string plain = stripEscapes(line);
        bool modulesOnly = !plain.empty();
        for (std::size_t at = 0; modulesOnly && at < plain.size();) {
            modulesOnly = modulesOf(plain, at).has_value();
        }
        // A line of blanks alone could be any empty line: a block starts with a dark module.
        if (modulesOnly && (inBlock || plain.find_first_not_of(' ') != std::string::npos)) {
            block += std::string(line) + "\n";
            inBlock = true;
        } else if (inBlock) {
            break;
        }
        start = end + 1;
    }
    return block;
}

std::string scanQr(const QrMatrix& matrix, const std::filesystem::path& png)
{
    constexpr std::size_t scale = 8;
    constexpr std::size_t margin = 4;
    const std::size_t side = (matrix.size + 2 * margin) * scale;
    std::string raw;
    for (std::size_t y = 0; y < side; ++y) {
        raw += '\0'; // filter: none
        for (std::size_t x = 0; x < side; ++x) {
            const std::size_t row = y / scale;
            const std::size_t column = x / scale;
            const bool dark = row >= margin && column >= margin && row < margin + matrix.size &&
                              column < margin + matrix.size && matrix.at(row - margin, column - margin);
            raw += dark ? '\0' : '\xff';
        }
    }
    uLongf packedSize = ::compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    ::compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size()));
    packed.resize(packedSize);

    std::string header;
    for (const std::uint32_t value : {static_cast<std::uint32_t>(side), static_cast<std::uint32_t>(side)}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            header += static_cast<char>((value >> shift) & 0xff);
        }
    }
    header += std::string("\x08\x00\x00\x00\x00", 5); // 8-bit grayscale, no interlace
    std::string file = "\x89PNG\r\n\x1a\n";
    appendChunk(file, "IHDR", header);
    appendChunk(file, "IDAT", packed);
    appendChunk(file, "IEND", "");
    std::ofstream(png, std::ios::binary) << file;
    return scanPng(png);
}

std::string scanPng(const std::filesystem::path& png)
{
    // Standard output only: the image library behind zbarimg talks about D-Bus on stderr.
    const auto result =
        nettest::runProgram({"sh", "-c", "exec zbarimg --raw -q \"$0\" 2>/dev/null", png.string()});
    std::string decoded = result.exitCode == 0 ? result.output : std::string();
    if (!decoded.empty() && decoded.back() == '\n') {
        decoded.pop_back();
    }
    return decoded;
}

} // namespace lw::test
