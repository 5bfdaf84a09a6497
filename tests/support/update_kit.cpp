#include "tests/support/update_kit.h"

#include "platform/crypto.h"
#include "tests/support/process.h"

#include <archive.h>
#include <archive_entry.h>
#include <fstream>
#include <cstdio>
#include <iterator>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdexcept>

namespace lw::test {

namespace {

EVP_PKEY* keyOf(void* key)
{
    return static_cast<EVP_PKEY*>(key);
}

std::string sha256HexOf(const std::vector<std::uint8_t>& digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const auto byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

} // namespace

SigningKey::SigningKey(const std::filesystem::path& pemFile) : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), m_pem(pemFile)
{
    if (m_key == nullptr) {
        throw std::runtime_error("Ed25519 key generation failed");
    }
    std::size_t size = m_public.size();
    EVP_PKEY_get_raw_public_key(keyOf(m_key), m_public.data(), &size);
    FILE* file = std::fopen(pemFile.c_str(), "w");
    if (file == nullptr || PEM_write_PrivateKey(file, keyOf(m_key), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("couldn't write the key file");
    }
    std::fclose(file);
}

SigningKey::~SigningKey()
{
    EVP_PKEY_free(keyOf(m_key));
}

std::string SigningKey::sign(const std::string& text) const
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, keyOf(m_key)) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1 ||
        size != 64) {
        throw std::runtime_error("signing failed");
    }
    return signature;
}

void writeZip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries)
{
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    if (archive_write_open_filename(writer, zip.c_str()) != ARCHIVE_OK) {
        archive_write_free(writer);
        throw std::runtime_error("couldn't write " + zip.string());
    }
    for (const auto& item : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (item.kind) {
        case ZipEntry::Kind::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
            break;
        case ZipEntry::Kind::folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case ZipEntry::Kind::link:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, item.content.c_str());
            break;
        }
        archive_entry_set_perm(entry, item.mode);
        archive_write_header(writer, entry);
        if (item.kind == ZipEntry::Kind::file && !item.content.empty()) {
            archive_write_data(writer, item.content.data(), item.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
}

std::string fileSha256(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return sha256HexOf(crypto::sha256(crypto::bytesOf(bytes)));
}

Package runPackage(const std::filesystem::path& app, const std::string& version, long build,
                   const std::filesystem::path& out, const std::filesystem::path& keyPem,
                   const std::string& urlBase)
{
    std::vector<std::string> argv = {std::string(LW_SOURCE_DIR) + "/scripts/package", "--app", app.string(),
                                     "--version", version, "--build", std::to_string(build), "--out",
                                     out.string()};
    if (!keyPem.empty()) {
        argv.insert(argv.end(), {"--key", keyPem.string()});
    }
    if (!urlBase.empty()) {
        argv.insert(argv.end(), {"--url-base", urlBase});
    }
    const auto result = nettest::runProgram(argv);
    if (result.exitCode != 0) {
        throw std::runtime_error("scripts/package failed: " + result.output);
    }
    Package package;
    package.zip = out / ("Lanternwick-" + version + ".zip");
    package.sha256 = fileSha256(package.zip);
    if (!keyPem.empty()) {
        package.signature = out / ("Lanternwick-" + version + ".zip.sig");
        package.feed = out / "latest.json";
    }
    return package;
}

} // namespace lw::test
