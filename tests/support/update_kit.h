#pragma once
// What update tests make: an Ed25519 signing key (as a PEM file for scripts/package and as
// the raw public key the updater takes), zip archives with any entries at all (hostile ones
// included) through libarchive's writer, and archives from scripts/package itself.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lw::test {

class SigningKey
{
public:
    // A fresh key, its PEM written to `pemFile`.
    explicit SigningKey(const std::filesystem::path& pemFile);
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    const std::filesystem::path& pemFile() const { return m_pem; }
    const std::array<std::uint8_t, 32>& publicKey() const { return m_public; }
    // The 64-byte signature of `text`.
    std::string sign(const std::string& text) const;

private:
    void* m_key; // EVP_PKEY*
    std::filesystem::path m_pem;
    std::array<std::uint8_t, 32> m_public{};
};

struct ZipEntry
{
    enum class Kind
    {
        file,
        folder,
        link,
    };
    std::string name;
    Kind kind = Kind::file;
    std::string content; // a file's bytes, or a link's target
    unsigned mode = 0644;
};

// Writes a zip archive holding exactly these entries, in order.
void writeZip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries);

// SHA-256 of a file, lowercase hex.
std::string fileSha256(const std::filesystem::path& file);

struct Package
{
    std::filesystem::path zip;
    std::string sha256;
    std::filesystem::path signature; // empty when no key was given
    std::filesystem::path feed;      // latest.json; empty when no key was given
};

// Runs scripts/package on `app` as the release executable. Throws std::runtime_error when
// the script fails.
Package runPackage(const std::filesystem::path& app, const std::string& version, long build,
                   const std::filesystem::path& out, const std::filesystem::path& keyPem = {},
                   const std::string& urlBase = {});

} // namespace lw::test
