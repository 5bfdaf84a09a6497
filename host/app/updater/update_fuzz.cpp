#include "host/app/updater/update_fuzz.h"

#include "host/app/updater/update_archive.h"
#include "host/app/updater/update_feed.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace lw {

FuzzOutcome exerciseReleaseFeed(std::span<const std::uint8_t> body)
{
    try {
        const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        auto decoded = decodeRelease(text);
        if (std::holds_alternative<FeedError>(decoded)) {
            return FuzzOutcome::rejected;
        }
        const auto& release = std::get<Release>(decoded);
        nlohmann::json json = {{"build", release.build},
                               {"version", release.version},
                               {"url", release.url},
                               {"sha256", release.sha256}};
        if (release.notes) {
            json["notes"] = *release.notes;
        }
        auto again = decodeRelease(json.dump());
        if (!std::holds_alternative<Release>(again) || std::get<Release>(again) != release) {
            std::fprintf(stderr, "feed: the release does not read back equal\n");
            return FuzzOutcome::broken;
        }
        return FuzzOutcome::decoded;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "feed: threw %s\n", error.what());
        return FuzzOutcome::broken;
    }
}

std::optional<std::filesystem::path> linkLeadingOut(const std::filesystem::path& folder)
{
    const std::string top = std::filesystem::canonical(folder).string() + "/";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_symlink()) {
            continue;
        }
        // A loop of links leads nowhere; anything else must stay below the top.
        std::error_code error;
        const auto resolved = std::filesystem::weakly_canonical(entry.path(), error);
        if (!error && !(resolved.string() + "/").starts_with(top)) {
            return entry.path();
        }
    }
    return std::nullopt;
}

FuzzOutcome exerciseUpdateArchive(std::span<const std::uint8_t> zip)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lwk-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "archive: no temporary folder\n");
        return FuzzOutcome::broken;
    }
    const std::filesystem::path root(pattern);
    FuzzOutcome outcome = FuzzOutcome::broken;
    try {
        const auto archive = root / "update.zip";
        {
            std::ofstream out(archive, std::ios::binary);
            out.write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
        }
        std::filesystem::create_directory(root / "work");
        std::string problem;
        outcome = unpackUpdate(archive, root / "work", problem) ? FuzzOutcome::decoded : FuzzOutcome::rejected;
        for (const auto& entry : std::filesystem::directory_iterator(root)) {
            const auto name = entry.path().filename();
            if (name != "update.zip" && name != "work") {
                std::fprintf(stderr, "archive: %s written beside the work folder\n", name.c_str());
                outcome = FuzzOutcome::broken;
            }
        }
        if (const auto out = linkLeadingOut(root / "work")) {
            std::fprintf(stderr, "archive: the link %s leads out of the work folder\n", out->c_str());
            outcome = FuzzOutcome::broken;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "archive: threw %s\n", error.what());
        outcome = FuzzOutcome::broken;
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return outcome;
}

} // namespace lw
