#include "Bridge.h"

#include "platform/Language.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
const char* const kNoSwitcher = "no switcher configured: add [device ID] sections and reload";
} // namespace

CBridge::CBridge(const BridgeOptions& options, std::vector<std::string> args,
                 const LinkEnvironment& env, const CStopSignal* stop, int reloadFd)
    : m_options(options), m_args(std::move(args)), m_env(env),
      m_log(CBridgeLog::ForStderr(BridgeNameOf(options))), m_stop(stop), m_reloadFd(reloadFd),
      m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), m_mqtt([this] { Wake(); }) {
    if (m_wakeFd < 0)
        throw std::runtime_error("eventfd for the bridge's loop failed");
    m_logWriter = std::make_unique<CLogWriter>(stderr, BridgeNameOf(options), CLogWriter::kCapacity,
                                               [this] { Wake(); });
    m_shared = m_options;
    m_shared.devices.clear();
    m_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Alone, the switcher's own availability carries the last will, as it
    // always did; with many, one topic for the bridge, which every entity
    // of Home Assistant also depends on.
    m_availability = m_options.sections
                         ? BridgeAvailabilityTopic(m_options.prefix, m_options.bridgeId)
                         : CBridgeTopics(m_options.prefix, m_options.id).Availability();
    if (m_options.sections && !m_options.remove) {
        m_claimTopic = BridgeClaimTopic(m_options.prefix, m_options.bridgeId);
        m_claim = ClaimNow();
    }
}

CBridge::~CBridge() {
    for (const auto& device : m_devices)
        device->Stop(DeviceStop::Quiet);
    m_devices.clear();
    // The log's writer and the broker's thread first (they wake this loop),
    // then the descriptor.
    m_logWriter.reset();
    m_mqtt.Stop();
    close(m_wakeFd);
    if (m_spareFd >= 0)
        close(m_spareFd);
}

void CBridge::Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof one);
}

void CBridge::DrainFd(int fd) {
    char buffer[256];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

std::string CBridge::StatusText() const {
    const auto online = std::count_if(m_devices.begin(), m_devices.end(),
                                      [](const auto& device) { return device->Online(); });
    std::string status = m_options.devices.empty() && m_options.sections
                             ? std::string(kNoSwitcher)
                             : std::to_string(online) + " of " + std::to_string(m_devices.size()) +
                                   (m_devices.size() == 1 ? " switcher" : " switchers") + " online";
    if (!m_brokerUp)
        status += ", broker not connected";
    // Not the live count: systemd is told at the changes only.
    if (m_logWriter->Dropping())
        status += "; the log is blocked: lines are being dropped";
    else if (m_logWriter->Reported() > 0)
        status += "; " + std::to_string(m_logWriter->Reported()) +
                  " log lines dropped (the log did not keep up)";
    // Until a good reload: systemctl status shows why the edit is not in force.
    if (!m_reloadRefused.empty())
        status += "; reload refused: " + m_reloadRefused;
    return status;
}

void CBridge::StartDevice(const DeviceOptions& device) {
    auto bridge = std::make_unique<CDeviceBridge>(
        m_shared, device, m_env, m_mqtt, m_options.sections ? m_availability : std::string(),
        [this] { Wake(); });
    m_board.Add(device.id, BridgeLinkName(device.link, device.target));
    // Without a web server nobody reads the board: no tap on every frame for it.
    if (m_web)
        bridge->SetBoard(&m_board);
    if (m_brokerUp) {
        MqttEvent connected;
        connected.kind = MqttEvent::Kind::Connected;
        bridge->Deliver(connected);
    }
    if (!bridge->Start() && m_startBackoffMs == 0) {
        m_startBackoffMs = kStartRetryFirstMs;
        m_startRetryAt = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(ScaledMs(m_startBackoffMs));
    }
    m_devices.push_back(std::move(bridge));
}

int CBridge::ScaledMs(int ms) const {
    return std::max(1, static_cast<int>(ms * m_env.timeScale));
}

void CBridge::RetryStarts() {
    if (m_startBackoffMs == 0 || std::chrono::steady_clock::now() < m_startRetryAt)
        return;
    bool failed = false;
    for (const auto& device : m_devices)
        if (!device->Started() && device->ExitCode() < 0 && !device->Start())
            failed = true;
    // Doubled while threads stay short, as a lost link's reopen is.
    m_startBackoffMs = failed ? std::min(m_startBackoffMs * 2, kStartRetryMaxMs) : 0;
    m_startRetryAt =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(m_startBackoffMs));
}

int CBridge::MsToNextWake() const {
    const int ping = m_notify.MsToPing();
    if (m_startBackoffMs == 0)
        return ping;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_startRetryAt -
                                                                   std::chrono::steady_clock::now())
                          .count();
    const int retry = static_cast<int>(std::max<long long>(0, left));
    return ping < 0 ? retry : std::min(ping, retry);
}

int CBridge::Run() {
    g_bEnglish = m_options.english ? 1 : 0;

    MqttSettings mqtt;
    ParseBrokerAddress(m_options.broker, mqtt.broker);
    mqtt.clientId = "kx507-bridge-" + BridgeNameOf(m_options);
    mqtt.user = m_options.user;
    mqtt.password = m_options.password;
    mqtt.caFile = m_options.caFile;
    mqtt.certFile = m_options.certFile;
    mqtt.keyFile = m_options.keyFile;
    mqtt.willTopic = m_availability;
    mqtt.willPayload = "offline";
    mqtt.sessionExpirySeconds = m_options.sessionExpirySeconds;
    mqtt.ackBound = std::chrono::milliseconds(BridgeTimings().Scaled(m_env.timeScale).stopAckMs);
    mqtt.claimTopic = m_claimTopic;
    mqtt.claim = m_claim;
    mqtt.mark = ClaimNow();
    std::string error;
    if (m_options.httpPort != 0 && !m_options.remove) {
        m_web = std::make_unique<CBridgeWeb>(m_options, m_env.timeScale, m_board, m_log,
                                             [this] { Wake(); });
        if (!m_web->Start(error)) {
            m_log.Line(LogLevel::Error, error);
            return BRIDGE_EXIT_USAGE;
        }
        m_log.Line(LogLevel::Info, "web server on http://" + m_options.httpAddress + ":" +
                                       std::to_string(m_web->Port()) + "/");
    }
    if (!m_mqtt.Start(mqtt, error)) {
        m_log.Line(LogLevel::Error, error);
        return BRIDGE_EXIT_BROKER;
    }
    DiscoverySettings discovery;
    discovery.prefix = m_options.discoveryPrefix;
    if (m_options.remove) {
        for (const DeviceOptions& device : m_options.devices)
            m_log.Line(LogLevel::Info,
                       "withdrawing the discovery entry " +
                           CBridgeTopics(m_options.prefix, device.id).Discovery(discovery) +
                           " at the broker " + m_options.broker);
    } else {
        // Without it (no descriptor or thread left) each network link tries
        // to make one when it opens, and says why it could not.
        m_loop = CEventLoop::Acquire();
        if (m_options.sections)
            m_log.Line(LogLevel::Info, "started: " + std::to_string(m_options.devices.size()) +
                                           " switchers, broker " + m_options.broker +
                                           ", bridge availability " + m_availability);
        for (const DeviceOptions& device : m_options.devices)
            StartDevice(device);
        WarnIfNoSwitcher();
    }
    SendReady();

    while (m_exitCode < 0) {
        if (m_stop != nullptr && m_stop->Requested()) {
            m_exitCode = BRIDGE_EXIT_STOPPED;
            break;
        }
        // Asleep until the broker or a switcher says something, the stop or
        // a reload is asked, or the watchdog is due.
        pollfd fds[3] = {{m_wakeFd, POLLIN, 0},
                         {m_stop != nullptr ? m_stop->Fd() : -1, POLLIN, 0},
                         {m_reloadFd, POLLIN, 0}};
        const int ready = poll(fds, 3, MsToNextWake());
        if (ready < 0 && errno != EINTR)
            throw std::runtime_error("the bridge's wait failed");
        if (ready > 0 && (fds[0].revents & POLLIN) != 0)
            DrainFd(m_wakeFd);
        HandleBrokerEvents();
        HandleWebCommands();
        RetryStarts();
        CheckDevices();
        if (m_exitCode < 0 && ready > 0 && (fds[2].revents & POLLIN) != 0) {
            DrainFd(m_reloadFd);
            Reload();
        }
        m_notify.Ping();
    }

    m_notify.Stopping();
    if (m_exitCode == BRIDGE_EXIT_STOPPED)
        m_log.Line(LogLevel::Info, "stopping");
    // Every switcher says offline and takes its claim back, unless the
    // topics belong to another bridge now.
    const DeviceStop how = m_brokerUp ? DeviceStop::Offline : DeviceStop::Quiet;
    for (const auto& device : m_devices)
        device->Stop(how);
    for (const auto& device : m_devices)
        device->Join();
    // The claim went out through its own connection at the start: taken back
    // even when the stop came before this loop heard the broker connect (not
    // once a newer bridge took it over).
    if (!m_claimTopic.empty() && m_exitCode != BRIDGE_EXIT_TAKEN)
        m_mqtt.Publish(m_claimTopic, "", true);
    // A clean disconnect sends no last will: say it ourselves (not after
    // --remove, which never said online). Everything published is
    // acknowledged by the broker before the connection ends.
    m_mqtt.Stop(m_brokerUp && !m_options.remove ? "offline" : "");
    return m_exitCode;
}

void CBridge::CheckDevices() {
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        const int code = (*it)->ExitCode();
        if (code < 0) {
            ++it;
            continue;
        }
        if (!m_options.sections) {
            m_exitCode = code; // alone, its end is the bridge's
            return;
        }
        // Another bridge drives it now; the rest go on. A reload starts it again.
        m_log.Line(LogLevel::Error, "switcher " + (*it)->Options().id +
                                        " left to the other bridge; the other switchers go on");
        (*it)->Join();
        m_board.Remove((*it)->Options().id);
        it = m_devices.erase(it);
    }
    const std::string status = StatusText();
    if (status != m_statusSent) {
        m_notify.Status(status);
        m_statusSent = status;
    }
}

// ---- SIGHUP ----

void CBridge::Reload() {
    m_notify.Reloading();
    m_log.Line(LogLevel::Info, "reloading " + m_options.configFile);
    if (m_spareFd >= 0)
        close(m_spareFd);
    const BridgeParseResult parsed = ParseBridgeOptions(m_args);
    m_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!parsed.ok) {
        m_log.Line(LogLevel::Error,
                   "reload refused: " + parsed.error + "; the running switchers are kept");
        m_reloadRefused = parsed.error;
        SendReady();
        return;
    }
    if (!m_reloadRefused.empty())
        m_log.Line(LogLevel::Info, "the file is good again");
    m_reloadRefused.clear();
    const BridgeOptions& next = parsed.options;
    if (!next.SameBridgeSettings(m_options))
        m_log.Line(LogLevel::Warning,
                   std::string("the bridge-wide settings changed (broker, topics, credentials, "
                               "language or the form of the file): they take effect when the "
                               "bridge starts again") +
                       (m_options.sections && next.sections ? "; the switchers are reloaded" : ""));
    if (!m_options.sections || !next.sections) {
        SendReady();
        return;
    }

    // Stop the removed and the changed ones together, then start the new.
    std::vector<std::unique_ptr<CDeviceBridge>> running;
    std::vector<std::unique_ptr<CDeviceBridge>> stopping;
    int removed = 0;
    int changed = 0;
    for (auto& device : m_devices) {
        const auto found =
            std::find_if(next.devices.begin(), next.devices.end(),
                         [&](const DeviceOptions& d) { return d.id == device->Options().id; });
        if (found != next.devices.end() && found->SameSettings(device->Options())) {
            running.push_back(std::move(device));
            continue;
        }
        // Gone, or its entry no longer wanted: withdrawn from Home Assistant.
        const bool entryStays =
            found != next.devices.end() && found->discovery && m_options.discovery;
        device->Stop(entryStays ? DeviceStop::Offline : DeviceStop::Withdraw);
        (found == next.devices.end() ? removed : changed) += 1;
        stopping.push_back(std::move(device));
    }
    for (const auto& device : stopping) {
        device->Join();
        m_board.Remove(device->Options().id);
    }
    stopping.clear();
    const std::size_t kept = running.size();
    m_devices = std::move(running);
    int started = 0;
    for (const DeviceOptions& device : next.devices) {
        const bool isRunning = std::any_of(m_devices.begin(), m_devices.end(), [&](const auto& d) {
            return d->Options().id == device.id;
        });
        if (isRunning)
            continue;
        StartDevice(device);
        ++started;
    }
    const int added = started - changed;
    m_options.devices = next.devices;
    m_log.Line(LogLevel::Info, "reloaded: " + std::to_string(added) + " added, " +
                                   std::to_string(removed) + " removed, " +
                                   std::to_string(changed) + " changed, " + std::to_string(kept) +
                                   " unchanged");
    WarnIfNoSwitcher();
    SendReady();
}

void CBridge::SendReady() {
    m_statusSent = StatusText();
    m_notify.Ready(m_statusSent);
}

void CBridge::WarnIfNoSwitcher() {
    if (m_options.sections && m_options.devices.empty())
        m_log.Line(LogLevel::Warning, std::string(kNoSwitcher) + " (" + m_options.configFile + ")");
}

// ---- the broker ----

void CBridge::HandleBrokerEvents() {
    while (std::optional<MqttEvent> event = m_mqtt.TakeEvent()) {
        switch (event->kind) {
        case MqttEvent::Kind::Connected:
            OnBrokerConnected();
            break;
        case MqttEvent::Kind::Refused:
            if (CMqttClient::IsLoginRefusal(event->code)) {
                m_log.Line(LogLevel::Error,
                           "the broker " + m_options.broker + " refused the login: " +
                               CMqttClient::ReasonText(event->code) + " (check user and password)");
                m_exitCode = BRIDGE_EXIT_LOGIN;
                return;
            }
            m_log.Line(LogLevel::Warning, "the broker refused the connection: " +
                                              CMqttClient::ReasonText(event->code));
            break;
        case MqttEvent::Kind::Disconnected:
            OnBrokerDisconnected(*event);
            if (m_exitCode >= 0)
                return;
            break;
        case MqttEvent::Kind::Subscribed:
            if (event->code >= 128) {
                // Subscribed to nothing, the bridge would look online and hear no command.
                m_log.Line(LogLevel::Error, "the broker " + m_options.broker +
                                                " refused the subscription to " + event->topic +
                                                ": " + CMqttClient::ReasonText(event->code) +
                                                " (check the broker's access rules)");
                m_exitCode = BRIDGE_EXIT_DENIED;
                return;
            }
            m_log.Line(LogLevel::Debug, "subscribed to " + event->topic);
            break;
        case MqttEvent::Kind::PublishFailed:
            m_log.Line(LogLevel::Warning,
                       "publishing to " + (event->topic.empty() ? "the broker" : event->topic) +
                           " failed: " + CMqttClient::ReasonText(event->code, event->sysErrno));
            break;
        case MqttEvent::Kind::Message:
            Route(*event);
            break;
        case MqttEvent::Kind::TakenOver:
            // The connection is down for good; the topics are the newer one's.
            m_brokerUp = false;
            m_log.Line(LogLevel::Error,
                       "another bridge (" + event->payload + ") claims the bridge id " +
                           m_options.bridgeId + " on the broker " + m_options.broker +
                           "; it takes over and this one stops: two bridges must not share an id");
            m_exitCode = BRIDGE_EXIT_TAKEN;
            return;
        case MqttEvent::Kind::LibraryError:
            if (!m_brokerEverUp && CMqttClient::IsTlsFailureText(event->payload)) {
                m_log.Line(LogLevel::Error, "TLS with the broker " + m_options.broker +
                                                " failed: " + event->payload +
                                                " (check the CA, certificate and key files)");
                m_exitCode = BRIDGE_EXIT_BROKER;
                return;
            }
            m_log.Line(LogLevel::Warning, "MQTT: " + event->payload);
            break;
        }
    }
}

void CBridge::OnBrokerDisconnected(const MqttEvent& event) {
    const std::string reason = CMqttClient::ReasonText(event.code, event.sysErrno);
    const bool wasUp = m_brokerUp;
    m_brokerUp = false;
    m_board.SetBroker(false);
    Broadcast(event);
    if (CMqttClient::IsTakeOver(event.code)) {
        // The newer connection owns the topics now: leave them to it.
        const std::string whose =
            m_options.sections ? "bridge id " + m_options.bridgeId : "switcher id " + m_options.id;
        m_log.Line(LogLevel::Error, "another bridge connected to the broker " + m_options.broker +
                                        " with this one's client id (" + whose +
                                        ") and took over: " + reason +
                                        "; two bridges must not share an id");
        m_exitCode = BRIDGE_EXIT_TAKEN;
        return;
    }
    if (!m_brokerEverUp && CMqttClient::IsTlsFailure(event.code)) {
        m_log.Line(LogLevel::Error, "TLS with the broker " + m_options.broker + " failed: " +
                                        reason + " (check the CA, certificate and key files)");
        m_exitCode = BRIDGE_EXIT_BROKER;
        return;
    }
    if (wasUp)
        m_log.Line(LogLevel::Warning, "broker connection lost: " + reason + "; reconnecting");
    else
        m_log.Line(LogLevel::Warning,
                   "broker " + m_options.broker + " not reachable: " + reason + "; retrying");
}

void CBridge::OnBrokerConnected() {
    m_brokerUp = true;
    m_board.SetBroker(true);
    m_brokerEverUp = true;
    m_log.Line(LogLevel::Info, "broker connected: " + m_options.broker);
    DiscoverySettings discovery;
    discovery.prefix = m_options.discoveryPrefix;
    const std::string bridgeEntry = BridgeDiscovery(discovery, BridgeDeviceOf(m_options));
    if (m_options.remove) {
        for (const DeviceOptions& device : m_options.devices) {
            const CBridgeTopics topics(m_options.prefix, device.id);
            m_mqtt.Publish(topics.Discovery(discovery), "", true);
            m_mqtt.Publish(topics.LegacyDiscovery(discovery), "", true);
        }
        m_mqtt.Publish(bridgeEntry, "", true);
        m_exitCode = BRIDGE_EXIT_STOPPED;
        return;
    }
    if (m_options.discovery) {
        m_mqtt.Subscribe(m_options.discoveryPrefix + "/status"); // Home Assistant's birth message
        PublishBridgeEntry();
    }
    if (m_options.sections) {
        // The claim ahead of online; its own topics are watched like a
        // switcher's (a newer claim is the client's to notice, see Start).
        m_mqtt.Publish(m_claimTopic, m_claim, true);
        m_mqtt.Publish(m_availability, "online", true);
        m_mqtt.Subscribe(BridgeOwnTopics(m_options.prefix, m_options.bridgeId));
    }
    MqttEvent connected;
    connected.kind = MqttEvent::Kind::Connected;
    Broadcast(connected);
}

void CBridge::PublishBridgeEntry() {
    DiscoverySettings discovery;
    discovery.prefix = m_options.discoveryPrefix;
    const std::string id = BridgeDeviceOf(m_options);
    m_mqtt.Publish(BridgeDiscovery(discovery, id),
                   BridgeDiscoveryConfig(id, BridgeNameOf(m_options), m_availability), true);
}

void CBridge::Broadcast(const MqttEvent& event) {
    for (const auto& device : m_devices)
        device->Deliver(event);
}

void CBridge::Route(const MqttEvent& event) {
    if (m_options.discovery && event.topic == m_options.discoveryPrefix + "/status") {
        if (event.payload == "online")
            PublishBridgeEntry();
        Broadcast(event); // every switcher's entry is read anew
        return;
    }
    if (m_options.sections && (event.topic == m_availability || event.topic == m_claimTopic)) {
        // Retained values come back at every subscription, ours among them;
        // another client's retained write is put right at once.
        const std::string truth = event.topic == m_availability ? "online" : m_claim;
        if (event.retained && m_brokerUp && event.payload != truth) {
            if (!m_mqtt.IsOwnEarlier(event))
                m_log.Line(LogLevel::Warning,
                           "another value on " + event.topic + "; " + truth + " published again");
            m_mqtt.Publish(event.topic, truth, true);
        }
        return;
    }
    // A switcher's entry from before the device entries; only such a topic
    // is looked for among them, not every message.
    const std::string legacyHead = m_options.discoveryPrefix + "/select/";
    if (m_options.discovery && event.topic.compare(0, legacyHead.size(), legacyHead) == 0) {
        DiscoverySettings discovery;
        discovery.prefix = m_options.discoveryPrefix;
        for (const auto& device : m_devices)
            if (CBridgeTopics(m_options.prefix, device->Options().id).LegacyDiscovery(discovery) ==
                event.topic) {
                device->Deliver(event);
                return;
            }
    }
    // PREFIX/ID/...: the switcher ID's subscription.
    const std::string& prefix = m_options.prefix;
    if (event.topic.size() > prefix.size() + 1 &&
        event.topic.compare(0, prefix.size(), prefix) == 0 && event.topic[prefix.size()] == '/') {
        const std::size_t from = prefix.size() + 1;
        const std::string id = event.topic.substr(from, event.topic.find('/', from) - from);
        for (const auto& device : m_devices)
            if (device->Options().id == id) {
                device->Deliver(event);
                return;
            }
    }
    // Left over from a switcher just removed.
    m_log.Line(LogLevel::Debug, "message for no switcher of this bridge: " + event.topic);
}

// ---- the web server ----

void CBridge::HandleWebCommands() {
    if (!m_web)
        return;
    // Handed over as the broker's set messages are: the switcher takes both the same way.
    for (const WebCommand& command : m_web->TakeCommands()) {
        const auto found = std::find_if(m_devices.begin(), m_devices.end(), [&](const auto& d) {
            return d->Options().id == command.id;
        });
        if (found == m_devices.end())
            continue; // removed by a reload meanwhile; its row went with it
        MqttEvent set;
        set.kind = MqttEvent::Kind::Message;
        set.topic = CBridgeTopics(m_options.prefix, command.id).Set();
        set.payload = command.payload;
        (*found)->Deliver(set);
    }
}
