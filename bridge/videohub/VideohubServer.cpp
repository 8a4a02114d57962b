#include "VideohubServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kInputs = 2;
constexpr int kOutputs = 1;
constexpr const char* kModelName = "KX507 Switcher";
// What one wake-up reads from one client, so that a client that floods
// requests shares the loop with the others.
constexpr std::size_t kReadPerWake = 64 * 1024;

std::string PeerText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

} // namespace

CVideohubServer::CVideohubServer(std::shared_ptr<CVideohubLoop> loop,
                                 VideohubServerSettings settings, IVideohubSwitcher& switcher)
    : m_loop(std::move(loop)), m_settings(std::move(settings)), m_switcher(switcher),
      m_log(CBridgeLog::ForStderr(m_settings.id)),
      m_labels(m_settings.labelFile, m_settings.labels) {
    std::string error;
    if (!m_labels.Load(error))
        m_log.Line(LogLevel::Warning, "Videohub labels: " + error + "; the config's are used");
}

CVideohubServer::~CVideohubServer() {
    m_loop->Call([this] { CloseAll(); });
}

bool CVideohubServer::Start(std::string& error) {
    const VideohubListen& listen = m_settings.listen;
    const std::string where = listen.address + ":" + std::to_string(listen.port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("Videohub server: socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(listen.port));
    inet_pton(AF_INET, listen.address.c_str(), &address.sin_addr);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0) {
        error = "Videohub server cannot listen on " + where + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_loop->Call([&] {
        m_listenFd = fd;
        m_listenId = m_loop->Add(fd, EPOLLIN, this);
    });
    if (m_listenId == 0) {
        error = "Videohub server: the loop cannot wait for " + where;
        close(fd);
        m_listenFd = -1;
        return false;
    }
    if (VideohubIsLoopback(listen.address))
        m_log.Line(LogLevel::Info, "Videohub server on " + where);
    else
        m_log.Line(LogLevel::Info,
                   "Videohub server on " + where +
                       ": not loopback, the operator's choice; clients " +
                       (m_settings.allow.empty() ? "from anywhere" : "from the allowed networks"));
    return true;
}

void CVideohubServer::CloseAll() {
    for (auto& [id, client] : m_clients) {
        m_loop->Remove(id, client->fd);
        close(client->fd);
    }
    m_clients.clear();
    if (m_listenFd >= 0) {
        m_loop->Remove(m_listenId, m_listenFd);
        close(m_listenFd);
        m_listenFd = -1;
    }
}

void CVideohubServer::SetPresent(bool present, int route) {
    m_loop->Post([this, present, route] {
        const bool was = m_present;
        m_present = present;
        if (route >= 0)
            m_route = route;
        if (present == was && !present)
            return;
        for (auto& [id, client] : m_clients) {
            Send(*client, Block(*client, VideohubBlock::Device));
            // Absent, a Videohub says nothing more; back, everything again.
            if (present)
                SendState(*client);
        }
        Reap();
    });
}

void CVideohubServer::SetRoute(int route) {
    m_loop->Post([this, route] {
        m_route = route;
        if (m_present)
            Broadcast(VideohubBlock::Routing);
        Reap();
    });
}

// ---- the loop's side ----

void CVideohubServer::OnReady(std::uint64_t id, std::uint32_t events) {
    if (id == m_listenId) {
        Accept();
        Reap();
        return;
    }
    const auto found = m_clients.find(id);
    if (found == m_clients.end())
        return;
    Client& client = *found->second;
    if ((events & EPOLLOUT) != 0)
        Flush(client);
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
        Read(client);
    Reap();
}

void CVideohubServer::Accept() {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        const int fd = accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                m_log.Line(LogLevel::Warning,
                           std::string("Videohub server: accept: ") + std::strerror(errno));
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        const std::string who = PeerText(peer);
        if (!VideohubAllowed(m_settings.allow, m_settings.listen.address,
                             ntohl(peer.sin_addr.s_addr))) {
            m_log.Line(LogLevel::Warning, "Videohub client " + who + " refused: not allowed");
            close(fd);
            continue;
        }
        if (m_clients.size() >= m_settings.maxClients) {
            m_log.Line(LogLevel::Warning, "Videohub client " + who + " refused: already " +
                                              std::to_string(m_clients.size()) + " clients");
            close(fd);
            continue;
        }
        auto client = std::make_unique<Client>(kInputs, kOutputs, m_settings.limits);
        client->fd = fd;
        client->peer = who;
        client->id = m_loop->Add(fd, EPOLLIN, this);
        if (client->id == 0) {
            close(fd);
            continue;
        }
        Client& added = *client;
        m_clients[added.id] = std::move(client);
        m_log.Line(LogLevel::Info, "Videohub client " + who + " connected (" +
                                       std::to_string(m_clients.size()) + " now)");
        Send(added, VideohubPreamble());
        Send(added, Block(added, VideohubBlock::Device));
        if (m_present)
            SendState(added);
    }
}

void CVideohubServer::Read(Client& client) {
    if (client.fd < 0)
        return;
    char buffer[4096];
    std::size_t taken = 0;
    std::vector<VideohubRequest> requests;
    while (taken < kReadPerWake) {
        const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            Drop(client, "disconnected", LogLevel::Info);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                Drop(client, std::string("disconnected: ") + std::strerror(errno), LogLevel::Info);
            return;
        }
        taken += static_cast<std::size_t>(n);
        requests.clear();
        client.parser.Feed(buffer, static_cast<std::size_t>(n), requests);
        for (const VideohubRequest& request : requests) {
            Handle(client, request);
            if (client.fd < 0)
                return; // dropped while answering
        }
    }
}

void CVideohubServer::Handle(Client& client, const VideohubRequest& request) {
    using Kind = VideohubRequest::Kind;
    switch (request.kind) {
    case Kind::Nak:
        // Not logged: a client sending garbage would flood the journal.
        Send(client, VideohubNak());
        return;
    case Kind::Ping:
        Send(client, VideohubAck());
        return;
    case Kind::Query: {
        VideohubBlock block{};
        VideohubBlockOf(request.header, block);
        const bool aboutItself = block == VideohubBlock::Preamble || block == VideohubBlock::Device;
        if (!m_present && !aboutItself) {
            Send(client, VideohubNak());
            return;
        }
        Send(client, VideohubAck());
        Send(client, Block(client, block));
        return;
    }
    case Kind::Routing: {
        // Another client's lock holds the output; MQTT and the window are
        // not held by it.
        const bool lockedByOther = m_lockOwner != 0 && m_lockOwner != client.id;
        if (!m_present || lockedByOther) {
            Send(client, VideohubNak());
            return;
        }
        Send(client, VideohubAck());
        // One output: the block's last line is what is wanted.
        m_switcher.RouteRequested(std::stoi(request.items.back().second));
        return;
    }
    case Kind::Locks:
        HandleLocks(client, request);
        return;
    case Kind::InputLabels:
    case Kind::OutputLabels:
        HandleLabels(client, request);
        return;
    }
}

void CVideohubServer::HandleLocks(Client& client, const VideohubRequest& request) {
    std::uint64_t owner = m_lockOwner;
    for (const auto& [output, letter] : request.items) {
        if (letter == "F") {
            owner = 0;
        } else if (owner != 0 && owner != client.id) {
            Send(client, VideohubNak()); // another client's lock: only F takes it
            return;
        } else {
            owner = letter == "O" ? client.id : 0;
        }
    }
    if (!m_present) {
        Send(client, VideohubNak());
        return;
    }
    Send(client, VideohubAck());
    if (owner != m_lockOwner) {
        m_lockOwner = owner;
        Broadcast(VideohubBlock::Locks);
    } else {
        Send(client, Block(client, VideohubBlock::Locks));
    }
}

void CVideohubServer::HandleLabels(Client& client, const VideohubRequest& request) {
    if (!m_present) {
        Send(client, VideohubNak());
        return;
    }
    Send(client, VideohubAck());
    const bool inputs = request.kind == VideohubRequest::Kind::InputLabels;
    const VideohubBlock block = inputs ? VideohubBlock::InputLabels : VideohubBlock::OutputLabels;
    for (const auto& [index, label] : request.items) {
        const int slot = inputs ? index : kInputs + index;
        if (m_labels.Label(slot) == label)
            continue;
        std::string error;
        if (!m_labels.Rename(slot, label, error))
            m_log.Line(LogLevel::Warning, "Videohub label not kept for the next start: " + error);
        m_log.Line(LogLevel::Info, std::string("Videohub client ") + client.peer + " renamed " +
                                       (inputs ? "input " : "output ") + std::to_string(index) +
                                       " to '" + label + "'");
        BroadcastLabel(block, index, label);
    }
}

std::string CVideohubServer::Block(const Client& client, VideohubBlock block) const {
    switch (block) {
    case VideohubBlock::Preamble:
        return VideohubPreamble();
    case VideohubBlock::Device: {
        VideohubDeviceInfo info;
        info.present = m_present;
        info.modelName = kModelName;
        info.friendlyName = m_settings.friendlyName;
        info.uniqueId = m_settings.uniqueId;
        info.inputs = kInputs;
        info.outputs = kOutputs;
        return VideohubDeviceBlock(info);
    }
    case VideohubBlock::InputLabels:
        return VideohubItemsBlock(block, {{0, m_labels.Label(0)}, {1, m_labels.Label(1)}});
    case VideohubBlock::OutputLabels:
        return VideohubItemsBlock(block, {{0, m_labels.Label(kInputs)}});
    case VideohubBlock::Locks: {
        const VideohubLockView view = m_lockOwner == 0           ? VideohubLockView::Unlocked
                                      : m_lockOwner == client.id ? VideohubLockView::Own
                                                                 : VideohubLockView::Other;
        return VideohubItemsBlock(block, {{0, std::string(1, static_cast<char>(view))}});
    }
    case VideohubBlock::Routing:
        // Not known yet (never online): the first input, as a Videohub at power-up.
        return VideohubItemsBlock(block, {{0, std::to_string(m_route < 0 ? 0 : m_route)}});
    }
    return {};
}

void CVideohubServer::SendState(Client& client) {
    for (const VideohubBlock block : {VideohubBlock::InputLabels, VideohubBlock::OutputLabels,
                                      VideohubBlock::Locks, VideohubBlock::Routing})
        Send(client, Block(client, block));
    if (!client.prelude) {
        client.prelude = true;
        Send(client, VideohubEndPrelude());
    }
}

void CVideohubServer::Broadcast(VideohubBlock block) {
    for (auto& [id, client] : m_clients)
        Send(*client, Block(*client, block));
}

void CVideohubServer::BroadcastLabel(VideohubBlock block, int index, const std::string& label) {
    const std::string text = VideohubItemsBlock(block, {{index, label}});
    for (auto& [id, client] : m_clients)
        Send(*client, text);
}

void CVideohubServer::Send(Client& client, const std::string& text) {
    if (client.fd < 0)
        return;
    if (client.out.size() + text.size() > m_settings.outputBound) {
        Drop(client,
             "dropped: it does not read what it is sent (" + std::to_string(client.out.size()) +
                 " bytes waiting)",
             LogLevel::Warning);
        return;
    }
    client.out += text;
    if (!client.writing)
        Flush(client);
}

void CVideohubServer::Flush(Client& client) {
    std::size_t sent = 0;
    while (sent < client.out.size()) {
        const ssize_t n =
            send(client.fd, client.out.data() + sent, client.out.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                Drop(client, std::string("disconnected: ") + std::strerror(errno), LogLevel::Info);
                return;
            }
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    client.out.erase(0, sent);
    const bool waiting = !client.out.empty();
    if (waiting != client.writing) {
        client.writing = waiting;
        m_loop->Modify(client.id, client.fd, EPOLLIN | (waiting ? EPOLLOUT : 0u));
    }
}

void CVideohubServer::Drop(Client& client, const std::string& why, LogLevel level) {
    if (client.fd < 0)
        return;
    m_log.Line(level, "Videohub client " + client.peer + " " + why);
    m_loop->Remove(client.id, client.fd);
    close(client.fd);
    client.fd = -1;
    m_dropped.push_back(client.id);
}

void CVideohubServer::Reap() {
    // Until no client is dropped: a lock released below is pushed to the
    // others, and one of them may be dropped while it is.
    while (!m_dropped.empty()) {
        std::vector<std::uint64_t> dropped;
        dropped.swap(m_dropped);
        bool lockReleased = false;
        for (const std::uint64_t id : dropped) {
            m_clients.erase(id);
            if (m_lockOwner == id) {
                m_lockOwner = 0;
                lockReleased = true;
            }
        }
        if (lockReleased && m_present)
            Broadcast(VideohubBlock::Locks);
    }
}
