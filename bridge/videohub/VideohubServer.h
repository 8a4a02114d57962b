// One switcher as a Videohub router with two inputs and one output, for the
// panels and control systems that speak the Videohub protocol. It lives on
// the process's one Videohub loop: its clients' requests are answered there,
// a route is handed to the switcher (which switches on its own thread), and
// the switcher's confirmed state comes back here to be pushed to every client.
#pragma once

#include "bridge/BridgeLog.h"
#include "bridge/videohub/VideohubAddress.h"
#include "bridge/videohub/VideohubBlocks.h"
#include "bridge/videohub/VideohubLabels.h"
#include "bridge/videohub/VideohubLoop.h"
#include "bridge/videohub/VideohubParser.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The switcher as the server drives it.
class IVideohubSwitcher {
public:
    virtual ~IVideohubSwitcher() = default;
    // On the loop's thread: a client asked for this input on the output.
    virtual void RouteRequested(int input) = 0;
};

struct VideohubServerSettings {
    std::string id; // the switcher's, for the log
    VideohubListen listen;
    std::vector<VideohubNetwork> allow; // empty: see VideohubAllowed
    std::string friendlyName;
    std::string uniqueId;
    VideohubLabelArray labels; // the config's
    std::string labelFile;     // where renames are kept; empty: not kept
    std::size_t maxClients = 64;
    std::size_t outputBound = 256 * 1024; // bytes unsent to one client before it is dropped
    VideohubLimits limits;
};

class CVideohubServer final : private IVideohubFdHandler {
public:
    CVideohubServer(std::shared_ptr<CVideohubLoop> loop, VideohubServerSettings settings,
                    IVideohubSwitcher& switcher);
    ~CVideohubServer() override; // closes every client; never from the loop's thread
    CVideohubServer(const CVideohubServer&) = delete;
    CVideohubServer& operator=(const CVideohubServer&) = delete;

    // Listens; false with error set when the address cannot be had.
    bool Start(std::string& error);

    // From any thread: the switcher's confirmed state. route: 0 A, 1 B, -1
    // not known.
    void SetPresent(bool present, int route);
    // A route the device confirmed (or found already set): pushed to every
    // client even when unchanged, so the one who asked sees the answer.
    void SetRoute(int route);

    // From any thread: the port it listens on (after Start), the clients now.
    int Port() const { return m_port; }

private:
    struct Client {
        int fd = -1;
        std::uint64_t id = 0;
        std::string peer;
        CVideohubParser parser;
        std::string out;
        bool writing = false; // waiting for EPOLLOUT
        bool prelude = false; // END PRELUDE sent
        Client(int inputs, int outputs, VideohubLimits limits) : parser(inputs, outputs, limits) {}
    };

    void OnReady(std::uint64_t id, std::uint32_t events) override;
    void Accept();
    void Read(Client& client);
    void Handle(Client& client, const VideohubRequest& request);
    void HandleLocks(Client& client, const VideohubRequest& request);
    void HandleLabels(Client& client, const VideohubRequest& request);
    void Send(Client& client, const std::string& text);
    void Flush(Client& client);
    void Drop(Client& client, const std::string& why, LogLevel level);
    void Reap();
    void CloseAll();

    std::string Block(const Client& client, VideohubBlock block) const;
    // Everything after the preamble, with END PRELUDE the first time.
    void SendState(Client& client);
    void Broadcast(VideohubBlock block);
    void BroadcastLabel(VideohubBlock block, int index, const std::string& label);

    std::shared_ptr<CVideohubLoop> m_loop;
    VideohubServerSettings m_settings;
    IVideohubSwitcher& m_switcher;
    CBridgeLog m_log;
    int m_port = 0;

    // The loop's thread alone once started.
    int m_listenFd = -1;
    std::uint64_t m_listenId = 0;
    std::map<std::uint64_t, std::unique_ptr<Client>> m_clients;
    std::vector<std::uint64_t> m_dropped; // closed at the end of the handler
    CVideohubLabels m_labels;
    bool m_present = false;
    int m_route = -1;
    std::uint64_t m_lockOwner = 0; // the client holding the output's lock; 0 none
};
