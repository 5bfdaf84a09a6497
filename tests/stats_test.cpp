#include "platform/stats.h"
#include "platform/utf8.h"
#include "tests/support/temp_folder.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace lw {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::uint64_t KiB = 1024;

std::filesystem::path fixture(const char* name)
{
    return std::filesystem::path(LW_FIXTURES_DIR) / "stats" / name;
}

// What every reader should give for one fixture tree; an absent optional means "an error".
struct TreeExpectation
{
    const char* tree;
    CpuTicks ticks;
    std::int64_t cores;
    sys_seconds boot;
    LoadAverages load;
    MemoryStats memory;
    std::optional<MemoryPressure> pressure;
    NetworkBytes network;
    ThermalState thermal;
    std::optional<double> battery;
    std::optional<std::string> model;
    std::string os;
    std::string host;
};

TEST(StatsSource, ReadsEveryValueOfAFixtureTree)
{
    const TreeExpectation cases[] = {
        {.tree = "laptop",
         // system = system + irq + softirq + steal; idle = idle + iowait; guest is inside user.
         .ticks = {.user = 4705, .system = 1120 + 30 + 60 + 40, .idle = 16250 + 520, .nice = 150},
         .cores = 4,
         .boot = sys_seconds(seconds(1700000000)),
         .load = {1.5, 0.75, 0.25},
         // used = MemTotal - MemAvailable, not MemTotal - MemFree: page cache is free.
         .memory = {.total = 16384000 * KiB,
                    .used = 4096000 * KiB,
                    .swapTotal = 2097152 * KiB,
                    .swapUsed = 1048576 * KiB},
         .pressure = MemoryPressure::warning,
         // lo is left out, every other interface (docker0 too) counts.
         // docker0's traffic also crossed wlan0: counted once.
         .network = {.received = 1000000, .sent = 200000},
         // zone0 is past its passive trip; zone1's passive trip at 0 is an unset one.
         .thermal = ThermalState::fair,
         // BAT1 by energy (0.75), not capacity (74); the mouse's battery is skipped.
         .battery = 0.75,
         .model = "Framework Laptop 13 (AMD Ryzen 7040Series) (AMD Ryzen 7 7840U w/ Radeon 780M Graphics)",
         .os = "Debian GNU/Linux 12",
         .host = "Ada's \"Work\" Laptop"},
        {.tree = "server",
         // A kernel old enough to print only four counters.
         .ticks = {.user = 100, .system = 50, .idle = 830, .nice = 20},
         .cores = 2,
         .boot = sys_seconds(seconds(1600000000)),
         .load = {0.0, 0.01, 0.05},
         // No MemAvailable: MemFree + Buffers + Cached stands in for it.
         .memory = {.total = 8000000 * KiB, .used = 4000000 * KiB, .swapTotal = 0, .swapUsed = 0},
         .pressure = std::nullopt,
         // "eth0:4294967296" with no space after the colon, a 64-bit counter past 2^32.
         .network = {.received = 4294967296ULL, .sent = 123456789},
         .thermal = ThermalState::nominal,
         .battery = std::nullopt,
         .model = std::nullopt,
         .os = "Linux 5.4.0-150-generic",
         .host = "build-07"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.tree);
        const StatsSource source(fixture(expected.tree));

        const auto ticks = source.cpuTicks();
        ASSERT_TRUE(ticks) << ticks.error().message();
        EXPECT_EQ(*ticks, expected.ticks);
        EXPECT_EQ(source.cpuCores().valueOr(-1), expected.cores);
        EXPECT_EQ(source.bootTime().valueOr(sys_seconds{}), expected.boot);
        EXPECT_EQ(source.loadAverages().valueOr({}), expected.load);

        const auto memory = source.memory();
        ASSERT_TRUE(memory) << memory.error().message();
        EXPECT_EQ(memory->total, expected.memory.total);
        EXPECT_EQ(memory->used, expected.memory.used);
        EXPECT_EQ(memory->swapTotal, expected.memory.swapTotal);
        EXPECT_EQ(memory->swapUsed, expected.memory.swapUsed);

        const auto pressure = source.memoryPressure();
        if (expected.pressure) {
            ASSERT_TRUE(pressure) << pressure.error().message();
            EXPECT_EQ(*pressure, *expected.pressure);
        } else {
            ASSERT_FALSE(pressure);
            EXPECT_NE(pressure.error().message().find("proc/pressure/memory: missing"), std::string::npos);
        }

        const auto network = source.networkBytes();
        ASSERT_TRUE(network) << network.error().message();
        EXPECT_EQ(network->received, expected.network.received);
        EXPECT_EQ(network->sent, expected.network.sent);

        EXPECT_EQ(source.thermalState().valueOr(ThermalState::critical), expected.thermal);
        const auto battery = source.batteryLevel();
        ASSERT_TRUE(battery);
        EXPECT_EQ(*battery, expected.battery);
        const auto model = source.modelName();
        ASSERT_TRUE(model);
        EXPECT_EQ(*model, expected.model);
        EXPECT_EQ(source.osVersion().valueOr("?"), expected.os);
        EXPECT_EQ(source.hostName().valueOr("?"), expected.host);
    }
}

template <class T>
std::optional<StatsError> errorOf(const StatsResult<T>& result)
{
    if (result)
        return std::nullopt;
    return result.error();
}

// Each file content must give an error that names the file, never a crash or a value.
TEST(StatsSource, MalformedFilesGiveAClearError)
{
    using Reader = std::function<std::optional<StatsError>(const StatsSource&)>;
    const Reader ticks = [](const StatsSource& s) { return errorOf(s.cpuTicks()); };
    const Reader cores = [](const StatsSource& s) { return errorOf(s.cpuCores()); };
    const Reader boot = [](const StatsSource& s) { return errorOf(s.bootTime()); };
    const Reader load = [](const StatsSource& s) { return errorOf(s.loadAverages()); };
    const Reader memory = [](const StatsSource& s) { return errorOf(s.memory()); };
    const Reader pressure = [](const StatsSource& s) { return errorOf(s.memoryPressure()); };
    const Reader network = [](const StatsSource& s) { return errorOf(s.networkBytes()); };
    const Reader thermal = [](const StatsSource& s) { return errorOf(s.thermalState()); };
    const Reader os = [](const StatsSource& s) { return errorOf(s.osVersion()); };
    const Reader host = [](const StatsSource& s) { return errorOf(s.hostName()); };

    struct Case
    {
        const char* name;
        const char* file;
        std::string content;
        Reader read;
    };
    const Case cases[] = {
        {"stat empty", "proc/stat", "", ticks},
        {"stat empty, cores", "proc/stat", "", cores},
        {"stat empty, boot", "proc/stat", "", boot},
        {"stat binary", "proc/stat", std::string("\0\xff\xfe\x01cpu", 7), ticks},
        {"cpu line with three counters", "proc/stat", "cpu 1 2 3\n", ticks},
        {"cpu counter not a number", "proc/stat", "cpu 1 2 x 4\n", ticks},
        {"cpu counter negative", "proc/stat", "cpu -1 2 3 4\n", ticks},
        {"cpu counter beyond 64 bits", "proc/stat", "cpu 18446744073709551616 0 0 0\n", ticks},
        {"cpu system sum overflows", "proc/stat", "cpu 0 0 18446744073709551615 0 0 1 0 0\n", ticks},
        {"only the total cpu line", "proc/stat", "cpu 1 2 3 4\n", cores},
        {"cpuN with a suffix", "proc/stat", "cpu 1 2 3 4\ncpu0x 1 2 3 4\n", cores},
        {"btime missing", "proc/stat", "cpu 1 2 3 4\n", boot},
        {"btime not a number", "proc/stat", "btime soon\n", boot},
        {"btime negative", "proc/stat", "btime -5\n", boot},
        {"btime with extra words", "proc/stat", "btime 5 6\n", boot},
        {"loadavg empty", "proc/loadavg", "", load},
        {"loadavg two values", "proc/loadavg", "1.0 2.0\n", load},
        {"loadavg nan", "proc/loadavg", "nan 1 1 1/1 1\n", load},
        {"loadavg inf", "proc/loadavg", "1 inf 1 1/1 1\n", load},
        {"loadavg negative", "proc/loadavg", "1 1 -1 1/1 1\n", load},
        {"loadavg decimal comma", "proc/loadavg", "1,5 1 1 1/1 1\n", load},
        {"meminfo empty", "proc/meminfo", "", memory},
        {"meminfo without MemTotal", "proc/meminfo", "MemFree: 10 kB\nMemAvailable: 10 kB\n", memory},
        {"MemTotal not a number", "proc/meminfo", "MemTotal: lots kB\nMemAvailable: 1 kB\n", memory},
        {"MemTotal in MB", "proc/meminfo", "MemTotal: 1 MB\nMemAvailable: 1 kB\n", memory},
        {"MemTotal overflows in bytes", "proc/meminfo",
         "MemTotal: 18446744073709551615 kB\nMemAvailable: 1 kB\n", memory},
        {"MemAvailable not a number", "proc/meminfo", "MemTotal: 10 kB\nMemAvailable: -1 kB\n", memory},
        {"neither MemAvailable nor MemFree", "proc/meminfo", "MemTotal: 10 kB\nCached: 1 kB\n", memory},
        {"pressure empty", "proc/pressure/memory", "", pressure},
        {"pressure avg10 not a number", "proc/pressure/memory", "some avg10=abc avg60=0 avg300=0 total=0\n",
         pressure},
        {"pressure without avg10", "proc/pressure/memory", "some avg60=1.00 total=0\n", pressure},
        {"pressure avg10 negative", "proc/pressure/memory", "some avg10=-1.00 total=0\n", pressure},
        {"pressure avg10 nan", "proc/pressure/memory", "some avg10=nan total=0\n", pressure},
        {"pressure only a full line", "proc/pressure/memory", "full avg10=50.00 total=0\n", pressure},
        {"pressure full line broken", "proc/pressure/memory", "some avg10=0.00\nfull avg10=x\n", pressure},
        {"net/dev headings only", "proc/net/dev", "Inter-|   Receive\n face |bytes\n", network},
        {"net/dev short line", "proc/net/dev", "eth0: 1 2 3\n", network},
        {"net/dev counter not a number", "proc/net/dev", "eth0: x 0 0 0 0 0 0 0 1\n", network},
        {"net/dev interface without a name", "proc/net/dev", ": 1 0 0 0 0 0 0 0 1\n", network},
        {"net/dev sum overflows", "proc/net/dev",
         "a: 18446744073709551615 0 0 0 0 0 0 0 0\nb: 1 0 0 0 0 0 0 0 0\n", network},
        {"thermal zone with a word for a temperature", "sys/class/thermal/thermal_zone0/temp", "hot\n",
         thermal},
        {"os-release without PRETTY_NAME and no kernel release", "etc/os-release", "NAME=Debian\n", os},
        {"empty PRETTY_NAME and no kernel release", "etc/os-release", "PRETTY_NAME=\"\"\n", os},
        {"empty host name", "proc/sys/kernel/hostname", "\n", host},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder root;
        root.write(c.file, c.content);
        const auto error = c.read(StatsSource(root.path()));
        ASSERT_TRUE(error.has_value());
        EXPECT_FALSE(error->reason.empty());
        EXPECT_NE(error->file.find(root.path().string()), std::string::npos) << error->message();
    }
}

TEST(StatsSource, FilesThatCannotBeReadGiveAClearError)
{
    const test::TempFolder root;
    const StatsSource source(root.path());
    // Missing altogether.
    ASSERT_FALSE(source.cpuTicks());
    EXPECT_EQ(source.cpuTicks().error().message(), (root.path() / "proc/stat").string() + ": missing");
    EXPECT_FALSE(StatsSource(root.path() / "nowhere").diskSpace());

    // A folder where a file should be.
    std::filesystem::create_directories(root.path() / "proc/loadavg");
    ASSERT_FALSE(source.loadAverages());
    EXPECT_FALSE(source.loadAverages().error().reason.empty());

    // Larger than any real file of its kind: refused rather than read into memory.
    root.write("proc/meminfo", "MemTotal: 10 kB\n" + std::string(5 * 1024 * 1024, '#'));
    ASSERT_FALSE(source.memory());
    EXPECT_EQ(source.memory().error().reason, "larger than 4 MiB");
}

TEST(StatsSource, MemoryPressureLevels)
{
    struct Case
    {
        const char* name;
        const char* content;
        MemoryPressure expected;
    };
    const Case cases[] = {
        {"idle",
         "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n",
         MemoryPressure::normal},
        {"some just below the threshold",
         "some avg10=9.99 avg60=0 avg300=0 total=1\nfull avg10=9.99 avg60=0 avg300=0 total=1\n",
         MemoryPressure::normal},
        {"some at the threshold",
         "some avg10=10.00 avg60=0 avg300=0 total=1\nfull avg10=0.00 avg60=0 avg300=0 total=1\n",
         MemoryPressure::warning},
        {"full at the threshold",
         "some avg10=30.00 avg60=0 avg300=0 total=1\nfull avg10=10.00 avg60=0 avg300=0 total=1\n",
         MemoryPressure::critical},
        {"a kernel without the full line", "some avg10=50.00 avg60=0 avg300=0 total=1\n",
         MemoryPressure::warning},
        {"only the recent average counts", "some avg10=0.00 avg60=90.00 avg300=90.00 total=1\n",
         MemoryPressure::normal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder root;
        root.write("proc/pressure/memory", c.content);
        const auto pressure = StatsSource(root.path()).memoryPressure();
        ASSERT_TRUE(pressure) << pressure.error().message();
        EXPECT_EQ(*pressure, c.expected);
    }
}

TEST(StatsSource, ThermalStateIsTheWorstZoneAgainstItsOwnTripPoints)
{
    struct Zone
    {
        const char* temperature;
        std::vector<std::pair<const char*, const char*>> trips; // type, temperature
    };
    struct Case
    {
        const char* name;
        std::vector<Zone> zones;
        ThermalState expected;
    };
    const std::vector<std::pair<const char*, const char*>> laptopTrips = {
        {"critical", "105000"}, {"hot", "100000"}, {"passive", "85000"}, {"active", "60000"}};
    const Case cases[] = {
        {"no thermal zones", {}, ThermalState::nominal},
        {"below every trip", {{"40000", laptopTrips}}, ThermalState::nominal},
        {"past only the fan trip", {{"70000", laptopTrips}}, ThermalState::nominal},
        {"at the passive trip", {{"85000", laptopTrips}}, ThermalState::fair},
        {"past the hot trip", {{"101000", laptopTrips}}, ThermalState::serious},
        {"at the critical trip", {{"105000", laptopTrips}}, ThermalState::critical},
        {"the worst of two zones", {{"101000", laptopTrips}, {"40000", laptopTrips}}, ThermalState::serious},
        {"a zone without trip points", {{"120000", {}}}, ThermalState::nominal},
        {"an unset trip at 0 is ignored", {{"45000", {{"passive", "0"}}}}, ThermalState::nominal},
        {"a negative trip is ignored", {{"-5000", {{"critical", "-10000"}}}}, ThermalState::nominal},
        {"an unreadable zone next to a hot one",
         {{"broken", laptopTrips}, {"101000", laptopTrips}},
         ThermalState::serious},
        {"a broken trip temperature is skipped",
         {{"101000", {{"critical", "x"}, {"hot", "100000"}}}},
         ThermalState::serious},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder root;
        std::filesystem::create_directories(root.path() / "sys/class/thermal");
        for (std::size_t z = 0; z < c.zones.size(); ++z) {
            const std::string zone = "sys/class/thermal/thermal_zone" + std::to_string(z) + "/";
            root.write(zone + "temp", std::string(c.zones[z].temperature) + "\n");
            for (std::size_t t = 0; t < c.zones[z].trips.size(); ++t) {
                const std::string trip = zone + "trip_point_" + std::to_string(t);
                root.write(trip + "_type", std::string(c.zones[z].trips[t].first) + "\n");
                root.write(trip + "_temp", std::string(c.zones[z].trips[t].second) + "\n");
            }
        }
        const auto thermal = StatsSource(root.path()).thermalState();
        ASSERT_TRUE(thermal) << thermal.error().message();
        EXPECT_EQ(*thermal, c.expected);
    }
}

TEST(StatsSource, BatteryLevel)
{
    using Files = std::vector<std::pair<const char*, const char*>>; // path under power_supply, content
    struct Case
    {
        const char* name;
        Files files;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"no power_supply folder", {}, std::nullopt},
        {"mains only", {{"AC/type", "Mains"}}, std::nullopt},
        {"by energy",
         {{"BAT0/type", "Battery"}, {"BAT0/energy_now", "30"}, {"BAT0/energy_full", "40"}},
         0.75},
        {"by charge",
         {{"BAT0/type", "Battery"}, {"BAT0/charge_now", "1000"}, {"BAT0/charge_full", "4000"}},
         0.25},
        {"by capacity", {{"BAT0/type", "Battery"}, {"BAT0/capacity", "42"}}, 0.42},
        {"energy_full 0 falls back to capacity",
         {{"BAT0/type", "Battery"},
          {"BAT0/energy_now", "5"},
          {"BAT0/energy_full", "0"},
          {"BAT0/capacity", "80"}},
         0.8},
        {"energy_now above full is capped",
         {{"BAT0/type", "Battery"}, {"BAT0/energy_now", "50"}, {"BAT0/energy_full", "40"}},
         1.0},
        {"capacity above 100 is capped", {{"BAT0/type", "Battery"}, {"BAT0/capacity", "104"}}, 1.0},
        {"a mouse's battery is not the machine's",
         {{"hidpp_battery_0/type", "Battery"},
          {"hidpp_battery_0/scope", "Device"},
          {"hidpp_battery_0/capacity", "10"}},
         std::nullopt},
        {"a UPS is not an internal battery", {{"ups/type", "UPS"}, {"ups/capacity", "100"}}, std::nullopt},
        {"an empty bay is skipped",
         {{"BAT0/type", "Battery"},
          {"BAT0/present", "0"},
          {"BAT0/capacity", "0"},
          {"BAT1/type", "Battery"},
          {"BAT1/capacity", "60"}},
         0.6},
        {"unreadable values: skipped, next one counts",
         {{"BAT0/type", "Battery"},
          {"BAT0/capacity", "full"},
          {"BAT1/type", "Battery"},
          {"BAT1/capacity", "30"}},
         0.3},
        {"only unreadable values", {{"BAT0/type", "Battery"}, {"BAT0/capacity", "-3"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder root;
        for (const auto& [file, content] : c.files) {
            root.write(std::filesystem::path("sys/class/power_supply") / file, std::string(content) + "\n");
        }
        const auto battery = StatsSource(root.path()).batteryLevel();
        ASSERT_TRUE(battery) << battery.error().message();
        ASSERT_EQ(battery->has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_DOUBLE_EQ(**battery, *c.expected);
        }
    }
}

TEST(StatsSource, TextValues)
{
    using Files = std::vector<std::pair<const char*, std::string>>;
    struct Case
    {
        const char* name;
        Files files;
        std::function<std::string(const StatsSource&)> read;
        std::string expected;
    };
    const auto os = [](const StatsSource& s) { return s.osVersion().valueOr("<error>"); };
    const auto host = [](const StatsSource& s) { return s.hostName().valueOr("<error>"); };
    const auto model = [](const StatsSource& s) {
        return s.modelName().valueOr(std::string("<error>")).value_or("<absent>");
    };
    const Case cases[] = {
        {"os: single quotes",
         {{"etc/os-release", "PRETTY_NAME='Fedora Linux 39 (Workstation Edition)'\n"}},
         os,
         "Fedora Linux 39"},
        {"os: bare word", {{"etc/os-release", "PRETTY_NAME=Alpine\n"}}, os, "Alpine"},
        {"os: from /usr/lib when /etc has none",
         {{"usr/lib/os-release", "PRETTY_NAME=\"Arch Linux\"\n"}},
         os,
         "Arch Linux"},
        {"os: a key that only ends like PRETTY_NAME",
         {{"etc/os-release", "MY_PRETTY_NAME=\"No\"\nPRETTY_NAME=\"Yes\"\n"}},
         os,
         "Yes"},
        {"os: kernel release when os-release says nothing",
         {{"etc/os-release", "NAME=x\n"}, {"proc/sys/kernel/osrelease", "6.8.0\n"}},
         os,
         "Linux 6.8.0"},
        {"host: machine-info without a pretty name",
         {{"etc/machine-info", "CHASSIS=desktop\n"}, {"proc/sys/kernel/hostname", "box\n"}},
         host,
         "box"},
        {"host: invalid UTF-8 is replaced",
         {{"proc/sys/kernel/hostname", "caf\xe9\n"}},
         host,
         "caf\xEF\xBF\xBD"},
        {"model: product only", {{"sys/class/dmi/id/product_name", "ThinkPad X1\n"}}, model, "ThinkPad X1"},
        {"model: no processor name",
         {{"sys/class/dmi/id/sys_vendor", "Dell Inc.\n"}, {"sys/class/dmi/id/product_name", "XPS 13\n"}},
         model,
         "Dell Inc. XPS 13"},
        {"model: blank DMI files are no DMI",
         {{"sys/class/dmi/id/sys_vendor", " \n"}, {"sys/class/dmi/id/product_name", "\n"}},
         model,
         "<absent>"},
        {"model: firmware bytes kept on one line and valid",
         {{"sys/class/dmi/id/sys_vendor", "Acme\tCorp\xff\n"},
          {"sys/class/dmi/id/product_name", "Box\rOne\n"}},
         model,
         "Acme Corp\xEF\xBF\xBD Box One"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder root;
        for (const auto& [file, content] : c.files)
            root.write(file, content);
        EXPECT_EQ(c.read(StatsSource(root.path())), c.expected);
    }
}

// The real machine: every reader that this kernel supports gives plausible values.
TEST(StatsSource, RealProcGivesPlausibleValues)
{
    const StatsSource source;
    const auto ticks = source.cpuTicks();
    ASSERT_TRUE(ticks) << ticks.error().message();
    EXPECT_GT(ticks->user + ticks->system + ticks->idle + ticks->nice, 0u);
    const auto cores = source.cpuCores();
    ASSERT_TRUE(cores) << cores.error().message();
    EXPECT_GE(*cores, 1);
    const auto boot = source.bootTime();
    ASSERT_TRUE(boot) << boot.error().message();
    EXPECT_GT(*boot, sys_seconds(seconds(946684800))); // after 2000
    EXPECT_LE(*boot, std::chrono::system_clock::now());
    const auto load = source.loadAverages();
    ASSERT_TRUE(load) << load.error().message();
    for (double value : *load)
        EXPECT_TRUE(std::isfinite(value) && value >= 0);
    const auto memory = source.memory();
    ASSERT_TRUE(memory) << memory.error().message();
    EXPECT_GT(memory->total, 64u * 1024 * 1024);
    EXPECT_LE(memory->used, memory->total);
    EXPECT_LE(memory->swapUsed, memory->swapTotal);
    const auto disk = source.diskSpace();
    ASSERT_TRUE(disk) << disk.error().message();
    EXPECT_GT(disk->total, 0u);
    EXPECT_LE(disk->free, disk->total);
    const auto network = source.networkBytes();
    ASSERT_TRUE(network) << network.error().message();
    EXPECT_TRUE(source.thermalState());
    const auto battery = source.batteryLevel();
    ASSERT_TRUE(battery);
    if (*battery) {
        EXPECT_TRUE(**battery >= 0 && **battery <= 1);
    }
    const auto os = source.osVersion();
    ASSERT_TRUE(os) << os.error().message();
    EXPECT_FALSE(os->empty());
    EXPECT_TRUE(isValidUtf8(*os));
    const auto host = source.hostName();
    ASSERT_TRUE(host) << host.error().message();
    EXPECT_FALSE(host->empty());
    // Pressure-stall information is a kernel option; when present it must parse.
    if (std::filesystem::exists("/proc/pressure/memory")) {
        const auto pressure = source.memoryPressure();
        EXPECT_TRUE(pressure) << pressure.error().message();
    }
}

TEST(Utf8, InvalidSequencesAreReplacedOnePerMaximalSubpart)
{
    struct Case
    {
        const char* name;
        std::string input;
        std::string expected;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ascii", "plain", "plain"},
        {"valid multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + fffd + "z"},
        {"latin-1 byte", "caf\xE9", "caf" + fffd},
        {"truncated three-byte sequence", "\xE2\x82z", fffd + "z"},
        {"truncated at the end", "ok\xF0\x9F\x98", "ok" + fffd},
        {"overlong slash", "\xC0\xAF", fffd + fffd},
        {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"F5 lead", "\xF5\x80", fffd + fffd},
        {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toValidUtf8(c.input), c.expected);
        EXPECT_EQ(isValidUtf8(c.input), c.input == c.expected);
        EXPECT_TRUE(isValidUtf8(toValidUtf8(c.input)));
    }
}

TEST(StatsNetwork, BytesLeaveOutLoopbackAndVirtualInterfaces)
{
    // Container and VPN traffic also crosses the real interface: counted there once only.
    const test::TempFolder root;
    root.write("proc/net/dev", "Inter-|   Receive                            |  Transmit\n"
                               " face |bytes packets errs drop fifo frame compressed multicast|bytes\n"
                               "    lo: 1000 0 0 0 0 0 0 0 1000\n"
                               "  eth0: 100 0 0 0 0 0 0 0 200\n"
                               " wlan0: 10 0 0 0 0 0 0 0 20\n"
                               "docker0: 5000 0 0 0 0 0 0 0 5000\n"
                               "veth1a2b: 5000 0 0 0 0 0 0 0 5000\n"
                               "br-0f3c: 5000 0 0 0 0 0 0 0 5000\n"
                               "  tun0: 5000 0 0 0 0 0 0 0 5000\n"
                               "virbr0: 5000 0 0 0 0 0 0 0 5000\n");
    const auto network = StatsSource(root.path()).networkBytes();
    ASSERT_TRUE(network) << network.error().message();
    EXPECT_EQ(network->received, 110u);
    EXPECT_EQ(network->sent, 220u);
}

} // namespace
} // namespace lw
