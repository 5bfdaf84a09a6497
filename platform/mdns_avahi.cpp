// The Avahi backend of platform/mdns.h.
//
// Each Advertiser and Browser owns one AvahiThreadedPoll (a thread of its own) and one client
// made with AVAHI_CLIENT_NO_FAIL, so a daemon that starts later is picked up. Avahi calls us on
// the poll thread with its lock held; everything that leaves for the caller is posted to the
// caller's executor. When the client fails (the daemon or the bus went away) it is freed and
// made again from a poll timeout, never from inside its own callback; when even the bus
// cannot be reached, that is retried every retryDelay.

#include "platform/mdns.h"
#include "platform/utf8.h"

#include <algorithm>
#include <atomic>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <boost/asio/post.hpp>
#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <tuple>
#include <unistd.h>

namespace lw::mdns {

namespace {

// A DNS-SD instance name is one DNS label: at most 63 bytes.
constexpr std::size_t maxServiceNameBytes = 63;
// Local name collisions are resolved by trying Avahi's alternatives; the bound only guards
// against a daemon that refuses every name.
constexpr int maxRenames = 64;

constexpr std::string_view noDaemon = "Avahi isn't running";

std::string cutToLabel(std::string name)
{
    name.resize(prefixBytes(name, maxServiceNameBytes).size());
    return name;
}

// Why Avahi can't publish, short enough to end a sentence after a colon: the usual reasons in
// our words, any other in Avahi's own.
std::string avahiProblem(int error)
{
    switch (error) {
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED: return std::string(noDaemon);
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED: return "Avahi refused to publish it";
    case AVAHI_ERR_NO_NETWORK: return "Avahi has no network to publish on";
    default: return "Avahi reports \u201c" + std::string(avahi_strerror(error)) + "\u201d";
    }
}

// Hands results to the caller's executor; `alive` is cleared by the owner's destructor.
template <class Value>
struct Delivery
{
    boost::asio::any_io_executor executor;
    std::function<void(Value)> handler;
    std::atomic<bool> alive{true};

    static void post(const std::shared_ptr<Delivery>& self, Value value)
    {
        boost::asio::post(self->executor, [self, value = std::move(value)]() mutable {
            if (self->alive.load() && self->handler) {
                self->handler(std::move(value));
            }
        });
    }
};

// One Avahi client on its own poll thread, made again whenever it is lost.
class AvahiConnection
{
public:
    explicit AvahiConnection(std::chrono::milliseconds retryDelay) : m_retryDelay(retryDelay) {}
    virtual ~AvahiConnection() = default;

    AvahiConnection(const AvahiConnection&) = delete;
    AvahiConnection& operator=(const AvahiConnection&) = delete;

protected:
    // Called at the end of the derived constructor.
    void begin()
    {
        m_poll = avahi_threaded_poll_new();
        if (m_poll == nullptr) {
            lost("Avahi couldn't start its event loop");
            return;
        }
        // The client is made on the poll thread: making it talks to the bus and the daemon,
        // which must not hold up the caller's thread.
        scheduleReconnect(std::chrono::milliseconds{0});
        if (avahi_threaded_poll_start(m_poll) < 0) {
            lost("Avahi couldn't start its thread");
        }
    }

    // Called first thing in the derived destructor: after it, Avahi calls nothing.
    void end()
    {
        if (m_poll == nullptr) {
            return;
        }
        avahi_threaded_poll_stop(m_poll);
        releaseObjects();
        if (m_client != nullptr) {
            avahi_client_free(m_client);
            m_client = nullptr;
        }
        avahi_threaded_poll_free(m_poll); // frees the reconnect timeout too
        m_poll = nullptr;
        m_reconnect = nullptr;
    }

    void scheduleReconnect(std::chrono::milliseconds delay)
    {
        timeval when{};
        avahi_elapse_time(&when, static_cast<unsigned>(std::clamp<long long>(delay.count(), 0, INT_MAX)), 0);
        const AvahiPoll* api = avahi_threaded_poll_get(m_poll);
        if (m_reconnect != nullptr) {
            api->timeout_update(m_reconnect, &when);
        } else {
            m_reconnect = api->timeout_new(api, &when, &AvahiConnection::reconnectNow, this);
        }
    }

    std::chrono::milliseconds retryDelay() const { return m_retryDelay; }

    // Poll thread. The client is running: make the groups or browsers.
    virtual void running(AvahiClient* client) = 0;
    // Poll thread. The daemon's host name is changing: registered records must be redone.
    virtual void hostNameChanging() {}
    // Poll thread (or the constructing thread before start). No client can serve us now.
    virtual void lost(const std::string& problem) = 0;
    // Free every Avahi object made on the client, before the client is freed.
    virtual void releaseObjects() = 0;

private:
    void connectClient()
    {
        int error = 0;
        AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(m_poll), AVAHI_CLIENT_NO_FAIL,
                                               &AvahiConnection::clientChanged, this, &error);
        if (client == nullptr) {
            // Even NO_FAIL fails when the system bus itself cannot be reached.
            releaseObjects();
            m_client = nullptr;
            lost(avahiProblem(error));
            scheduleReconnect(m_retryDelay);
            return;
        }
        m_client = client;
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* userdata)
    {
        auto* self = static_cast<AvahiConnection*>(userdata);
        // May run inside avahi_client_new, before it has returned the client.
        self->m_client = client;
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->running(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            self->hostNameChanging();
            break;
        case AVAHI_CLIENT_CONNECTING:
            self->releaseObjects();
            self->lost(std::string(noDaemon));
            break;
        case AVAHI_CLIENT_FAILURE:
            self->releaseObjects();
            self->lost(avahiProblem(avahi_client_errno(client)));
            // The client is dead for good: make a new one as soon as this callback is over.
            self->scheduleReconnect(std::chrono::milliseconds{0});
            break;
        }
    }

    static void reconnectNow(AvahiTimeout* timeout, void* userdata)
    {
        auto* self = static_cast<AvahiConnection*>(userdata);
        avahi_threaded_poll_get(self->m_poll)->timeout_update(timeout, nullptr);
        self->releaseObjects();
        if (self->m_client != nullptr) {
            avahi_client_free(self->m_client);
            self->m_client = nullptr;
        }
        self->connectClient();
    }

    const std::chrono::milliseconds m_retryDelay;
    AvahiThreadedPoll* m_poll = nullptr;
    AvahiClient* m_client = nullptr;
    AvahiTimeout* m_reconnect = nullptr;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Advertiser

struct Advertiser::Impl final : AvahiConnection
{
    Impl(boost::asio::any_io_executor executor, Service service, StateHandler onState,
         std::chrono::milliseconds retry)
        : AvahiConnection(retry), m_delivery(std::make_shared<Delivery<AdvertisementStatus>>()),
          m_service(std::move(service)), m_name(cutToLabel(m_service.name))
    {
        m_delivery->executor = std::move(executor);
        m_delivery->handler = [handler = std::move(onState)](const AdvertisementStatus& status) {
            if (handler) {
                handler(status);
            }
        };
        begin();
    }

    ~Impl() override
    {
        m_delivery->alive.store(false);
        end();
    }

    void running(AvahiClient* client) override
    {
        if (m_group == nullptr) {
            m_group = avahi_entry_group_new(client, &Impl::groupChanged, this);
            if (m_group == nullptr) {
                report(AdvertisementState::failed, avahiProblem(avahi_client_errno(client)));
                return;
            }
        }
        if (avahi_entry_group_is_empty(m_group)) {
            addService();
        }
    }

    void hostNameChanging() override
    {
        if (m_group != nullptr) {
            avahi_entry_group_reset(m_group);
        }
        report(AdvertisementState::registering, {});
    }

    void lost(const std::string& problem) override { report(AdvertisementState::waitingForDaemon, problem); }

    void releaseObjects() override
    {
        if (m_group != nullptr) {
            avahi_entry_group_free(m_group);
            m_group = nullptr;
        }
    }

    void addService()
    {
        AvahiStringList* txt = nullptr;
        // avahi_string_list_add_pair prepends: add in reverse so the record keeps our order.
        for (auto it = m_service.txt.rbegin(); it != m_service.txt.rend(); ++it) {
            txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
        }
        for (int attempt = 0; attempt < maxRenames; ++attempt) {
            int result = avahi_entry_group_add_service_strlst(
                m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                m_name.c_str(), m_service.type.c_str(), nullptr, nullptr, m_service.port, txt);
            if (result == AVAHI_ERR_COLLISION) {
                // Another service on this machine holds the name.
                rename();
                continue;
            }
            if (result >= 0) {
                result = avahi_entry_group_commit(m_group);
            }
            avahi_string_list_free(txt);
            if (result < 0) {
                report(AdvertisementState::failed, avahiProblem(result));
            } else {
                report(AdvertisementState::registering, {});
            }
            return;
        }
        avahi_string_list_free(txt);
        report(AdvertisementState::failed, "no free service name was found");
    }

    void rename()
    {
        char* alternative = avahi_alternative_service_name(m_name.c_str());
        m_name = cutToLabel(alternative);
        avahi_free(alternative);
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->report(AdvertisementState::published, {});
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            // Another machine on the network uses the name: take the next one and probe again.
            self->m_group = group;
            self->rename();
            avahi_entry_group_reset(group);
            self->addService();
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->report(AdvertisementState::failed,
                         avahiProblem(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    void report(AdvertisementState state, std::string problem)
    {
        AdvertisementStatus status{state, m_name, std::move(problem)};
        if (m_last && *m_last == status) {
            return;
        }
        m_last = status;
        Delivery<AdvertisementStatus>::post(m_delivery, std::move(status));
    }

    const std::shared_ptr<Delivery<AdvertisementStatus>> m_delivery;
    const Service m_service;
    std::string m_name;
    AvahiEntryGroup* m_group = nullptr;
    std::optional<AdvertisementStatus> m_last;
};

Advertiser::Advertiser(boost::asio::any_io_executor executor, Service service, StateHandler onState,
                       std::chrono::milliseconds retryDelay)
    : m_impl(std::make_unique<Impl>(std::move(executor), std::move(service), std::move(onState), retryDelay))
{
}

Advertiser::~Advertiser() = default;

// ---------------------------------------------------------------------------------------------
// Browser

struct Browser::Impl final : AvahiConnection
{
    Impl(boost::asio::any_io_executor executor, std::string type, ChangeHandler onChange,
         std::chrono::milliseconds retry)
        : AvahiConnection(retry), m_delivery(std::make_shared<Delivery<std::vector<BrowseResult>>>()),
          m_type(std::move(type))
    {
        m_delivery->executor = std::move(executor);
        m_delivery->handler = std::move(onChange);
        begin();
    }

    ~Impl() override
    {
        m_delivery->alive.store(false);
        end();
    }

    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;

    struct Entry
    {
        AvahiServiceResolver* resolver = nullptr;
        std::optional<BrowseResult> result;
    };

    void running(AvahiClient* client) override
    {
        if (m_browser != nullptr) {
            return;
        }
        m_browser =
            avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, m_type.c_str(), nullptr,
                                      static_cast<AvahiLookupFlags>(0), &Impl::browsed, this);
        if (m_browser == nullptr) {
            scheduleReconnect(retryDelay());
        }
    }

    void lost(const std::string&) override
    {
        // The list simply empties while no daemon can be asked.
        report();
    }

    void releaseObjects() override
    {
        for (auto& [key, entry] : m_entries) {
            if (entry.resolver != nullptr) {
                avahi_service_resolver_free(entry.resolver);
            }
        }
        m_entries.clear();
        if (m_browser != nullptr) {
            avahi_service_browser_free(m_browser);
            m_browser = nullptr;
        }
    }

    static void browsed(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            Key key{interface, protocol, name, type, domain};
            if (self->m_entries.count(key) != 0) {
                return;
            }
            Entry entry;
            entry.resolver = avahi_service_resolver_new(
                avahi_service_browser_get_client(browser), interface, protocol, name, type, domain, protocol,
                static_cast<AvahiLookupFlags>(0), &Impl::resolved, self);
            self->m_entries.emplace(std::move(key), std::move(entry));
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            const auto it = self->m_entries.find(Key{interface, protocol, name, type, domain});
            if (it == self->m_entries.end()) {
                return;
            }
            const bool listed = it->second.result.has_value();
            if (it->second.resolver != nullptr) {
                avahi_service_resolver_free(it->second.resolver);
            }
            self->m_entries.erase(it);
            if (listed) {
                self->report();
            }
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            self->releaseObjects();
            self->report();
            self->scheduleReconnect(self->retryDelay());
            break;
        case AVAHI_BROWSER_ALL_FOR_NOW:
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char* hostName, const AvahiAddress* address, uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        const auto it =
            std::find_if(self->m_entries.begin(), self->m_entries.end(),
                         [resolver](const auto& item) { return item.second.resolver == resolver; });
        if (it == self->m_entries.end() || event != AVAHI_RESOLVER_FOUND) {
            // A failed resolution (the service did not answer in time) leaves it unlisted.
            return;
        }
        BrowseResult result;
        result.endpoint.name = name != nullptr ? name : "";
        result.endpoint.type = type != nullptr ? type : "";
        result.endpoint.domain = domain != nullptr ? domain : "";
        result.endpoint.interfaceIndex = interface;
        result.endpoint.hostName = hostName != nullptr ? hostName : "";
        if (address != nullptr) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            result.endpoint.address = text;
        }
        result.endpoint.port = port;
        TxtRecord entries;
        for (AvahiStringList* item = txt; item != nullptr; item = avahi_string_list_get_next(item)) {
            const auto size = avahi_string_list_get_size(item);
            if (size > 0) {
                entries.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(item)), size);
            }
        }
        // Avahi hands the entries over last first; put them back in the order they travelled.
        std::reverse(entries.begin(), entries.end());
        if (!entries.empty()) {
            result.txt = std::move(entries);
        }
        if (it->second.result != result) {
            it->second.result = std::move(result);
            self->report();
        }
    }

    void report()
    {
        std::vector<BrowseResult> list;
        for (const auto& [key, entry] : m_entries) {
            if (entry.result) {
                list.push_back(*entry.result);
            }
        }
        if (m_lastReport && *m_lastReport == list) {
            return;
        }
        m_lastReport = list;
        Delivery<std::vector<BrowseResult>>::post(m_delivery, std::move(list));
    }

    const std::shared_ptr<Delivery<std::vector<BrowseResult>>> m_delivery;
    const std::string m_type;
    AvahiServiceBrowser* m_browser = nullptr;
    std::map<Key, Entry> m_entries;
    std::optional<std::vector<BrowseResult>> m_lastReport;
};

Browser::Browser(boost::asio::any_io_executor executor, std::string type, ChangeHandler onChange,
                 std::chrono::milliseconds retryDelay)
    : m_impl(std::make_unique<Impl>(std::move(executor), std::move(type), std::move(onChange), retryDelay))
{
}

Browser::~Browser() = default;

// ---------------------------------------------------------------------------------------------
// TXT records and names

namespace {

bool sameKey(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

} // namespace

std::optional<std::string> txtValue(const TxtRecord& record, std::string_view key)
{
    for (const auto& entry : record) {
        const auto equals = entry.find('=');
        const std::string_view entryKey = std::string_view(entry).substr(0, equals);
        if (!sameKey(entryKey, key)) {
            continue;
        }
        if (equals == std::string::npos) {
            return std::nullopt;
        }
        return entry.substr(equals + 1);
    }
    return std::nullopt;
}

std::optional<std::string> prettyHostName(std::string_view machineInfo)
{
    std::optional<std::string> found;
    std::size_t lineStart = 0;
    while (lineStart <= machineInfo.size()) {
        auto lineEnd = machineInfo.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) {
            lineEnd = machineInfo.size();
        }
        auto line = machineInfo.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        constexpr std::string_view prefix = "PRETTY_HOSTNAME=";
        if (line.substr(0, prefix.size()) != prefix) {
            continue;
        }
        line.remove_prefix(prefix.size());
        // Shell-style value: single quotes keep everything, double quotes and bare text take
        // backslash escapes. The last assignment wins, as in a shell.
        std::string value;
        char quote = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (quote == '\'') {
                if (c == '\'') {
                    quote = 0;
                } else {
                    value += c;
                }
            } else if (c == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (quote == '"') {
                if (c == '"') {
                    quote = 0;
                } else {
                    value += c;
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '\r') {
                break;
            } else {
                value += c;
            }
        }
        found = value;
    }
    if (found && found->empty()) {
        return std::nullopt;
    }
    return found;
}

std::string computerName()
{
    std::ifstream file("/etc/machine-info");
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        if (auto pretty = prettyHostName(text.str())) {
            return *pretty;
        }
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) {
        return name;
    }
    return {};
}

} // namespace lw::mdns
