#include "BridgeWeb.h"

namespace {

WebApiSettings ApiSettings(const BridgeOptions& options, double timeScale) {
    WebApiSettings settings;
    settings.token = options.httpToken;
    settings.version = KX507_BRIDGE_VERSION;
    settings.timeScale = timeScale;
    return settings;
}

HttpSettings ServerSettings(const BridgeOptions& options, double timeScale) {
    HttpSettings settings;
    settings.address = options.httpAddress;
    settings.port = options.httpPort;
    return settings.Scaled(timeScale);
}

} // namespace

CBridgeWeb::CBridgeWeb(const BridgeOptions& options, double timeScale, CSwitcherBoard& board,
                       CBridgeLog& log, std::function<void()> wake)
    : m_board(board), m_api(ApiSettings(options, timeScale), board, m_tail,
                            [this](const std::string& id, const std::string& payload) {
                                {
                                    std::lock_guard<std::mutex> lock(m_mutex);
                                    m_inbox.push_back(WebCommand{id, payload});
                                }
                                m_wake();
                            }),
      m_feed(board, m_tail, KX507_BRIDGE_VERSION),
      m_server(ServerSettings(options, timeScale), m_api, m_feed, log), m_wake(std::move(wake)) {
    m_tail.SetObserver([this] { m_server.Changed(); });
    m_board.SetObserver([this] { m_server.Changed(); });
    CBridgeLog::SetTap(&m_tail);
}

CBridgeWeb::~CBridgeWeb() {
    CBridgeLog::SetTap(nullptr);
    m_board.SetObserver(nullptr);
    m_server.Stop();
}

bool CBridgeWeb::Start(std::string& error) {
    return m_server.Start(error);
}

std::vector<WebCommand> CBridgeWeb::TakeCommands() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<WebCommand> commands(m_inbox.begin(), m_inbox.end());
    m_inbox.clear();
    return commands;
}
