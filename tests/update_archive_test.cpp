// Unpacking an update archive on its own: links that each stay inside the work folder as text
// but together lead out of it are refused, whichever is unpacked first; links that stay inside
// unpack.
#include "host/app/updater/update_archive.h"
#include "host/app/updater/update_fuzz.h"
#include "tests/support/temp_folder.h"
#include "tests/support/update_kit.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace lw {
namespace {

using test::ZipEntry;

constexpr auto link = ZipEntry::Kind::link;
constexpr auto folder = ZipEntry::Kind::folder;
constexpr auto file = ZipEntry::Kind::file;

TEST(UpdateArchive, ALinkThroughAnotherLinkIsRefused)
{
    struct Case
    {
        const char* name;
        std::vector<ZipEntry> entries;
        bool unpacks; // either way, no link in the work folder leads out of it
    };
    const Case cases[] = {
        {"a target through an earlier link",
         {{"app/", folder, "", 0755}, {"app/up", link, "..", 0777}, {"app/out", link, "up/..", 0777}},
         false},
        {"an earlier target through a later link",
         {{"app/", folder, "", 0755}, {"app/out", link, "up/..", 0777}, {"app/up", link, "..", 0777}},
         false},
        {"a target through a link in a deeper folder",
         {{"a/b/", folder, "", 0755}, {"a/b/up", link, "../..", 0777}, {"x", link, "a/b/up/../y", 0777}},
         false},
        {"a target through a link that replaced a folder",
         {{"app/up/", folder, "", 0755}, {"app/out", link, "up/..", 0777}, {"app/up", link, "..", 0777}},
         false},
        {"a target ending at another link",
         {{"app/", folder, "", 0755}, {"app/up", link, "..", 0777}, {"app/top", link, "up", 0777}},
         true},
        {"a target through folders only, ending at a link",
         {{"app/lib/", folder, "", 0755}, {"app/up", link, "..", 0777}, {"app/top", link, "lib/../up", 0777}},
         true},
        {"a link to a file in a folder",
         {{"app/lib/", folder, "", 0755}, {"app/lib/x", file, "x", 0644}, {"app/x", link, "lib/x", 0777}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder temp;
        test::writeZip(temp / "update.zip", c.entries);
        std::filesystem::create_directory(temp / "work");
        std::string problem;
        EXPECT_EQ(unpackUpdate(temp / "update.zip", temp / "work", problem), c.unpacks) << problem;
        if (!c.unpacks) {
            EXPECT_TRUE(problem.starts_with("a link through another link: ")) << problem;
        }
        EXPECT_EQ(linkLeadingOut(temp / "work"), std::nullopt);
    }
}

} // namespace
} // namespace lw
