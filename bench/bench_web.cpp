// The bridge's web server under 100 switchers. Prints key=value lines.
//  1. In-process (the server's own code, a board of N rows, P WebSocket
//     pages): a state change written to the board (the moment the bridge
//     learns it) until every page has the message; and GET /metrics.
//  2. The real kx507-bridge process with N simulated switchers (served from
//     this process) and mosquitto: the CPU of the process and of its web
//     thread over S idle seconds, without the server, with it and no page,
//     and with P pages open.
#include "bridge/web/HttpServer.h"
#include "bridge/web/LiveFeed.h"
#include "bridge/web/LogTail.h"
#include "bridge/web/SwitcherBoard.h"
#include "bridge/web/WebApi.h"
#include "sim/KxDevice.h"
#include "sim/TcpServer.h"
#include "tests/bridge/TestBroker.h"
#include "tests/ctl/ChildProcess.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "bench-token-0123456789abcdef";

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double Quantile(std::vector<double> v, double q) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// A page: its WebSocket read on a thread of its own; each message's arrival counted.
class Page {
public:
    Page(const std::string& address, int port) : m_ws(m_ioc) {
        tcp::resolver resolver(m_ioc);
        asio::connect(m_ws.next_layer(), resolver.resolve(address, std::to_string(port)));
        m_ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(http::field::authorization, "Bearer " + kToken);
        }));
        m_ws.handshake(address, "/api/v1/ws");
        m_thread = std::thread([this] { Read(); });
    }
    ~Page() {
        beast::error_code ignored;
        m_ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        m_thread.join();
    }
    int Count() const { return m_count.load(); }
    Clock::time_point Last() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last;
    }

private:
    void Read() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        while (!ec) {
            m_ws.read(buffer, ec);
            if (ec)
                break;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_last = Clock::now();
            }
            buffer.consume(buffer.size());
            ++m_count;
        }
    }
    asio::io_context m_ioc;
    websocket::stream<tcp::socket> m_ws;
    std::thread m_thread;
    std::atomic<int> m_count{0};
    std::mutex m_mutex;
    Clock::time_point m_last{};
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void InProcess(int switchers, int pages, int changes, int metricsCalls) {
    CSwitcherBoard board;
    CLogTail tail;
    for (int i = 0; i < switchers; ++i) {
        const std::string id = "sw" + std::to_string(i);
        board.Add(id, "network 127.48.203." + std::to_string(i % 250 + 1));
        board.SetState(id, true, "", 0, false);
        for (int e = 0; e < 5; ++e)
            board.CountExchange(id);
        board.Error(id, "payload", "expected A, B or toggle", false);
    }
    CBridgeLog log(stderr, "bench", false, false);
    WebApiSettings apiSettings;
    apiSettings.token = kToken;
    CWebApi api(apiSettings, board, tail, [](const std::string&, const std::string&) {});
    CLiveFeed feed(board, tail, "bench");
    HttpSettings settings;
    settings.address = "127.48.201.1";
    CHttpServer server(settings, api, feed, log);
    board.SetObserver([&] { server.Changed(); });
    std::string error;
    if (!server.Start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    std::vector<std::unique_ptr<Page>> open;
    for (int p = 0; p < pages; ++p)
        open.push_back(std::make_unique<Page>(settings.address, server.Port()));
    WaitFor(
        [&] {
            return std::all_of(open.begin(), open.end(), [](auto& p) { return p->Count() >= 1; });
        },
        std::chrono::seconds(20));

    std::vector<double> every;
    std::vector<double> each;
    for (int c = 0; c < changes; ++c) {
        std::vector<int> before;
        for (auto& p : open)
            before.push_back(p->Count());
        const std::string id = "sw" + std::to_string(c % switchers);
        const auto start = Clock::now();
        board.SetState(id, true, "", (c / switchers) % 2 == 0 ? 1 : 0, false);
        WaitFor(
            [&] {
                for (std::size_t i = 0; i < open.size(); ++i)
                    if (open[i]->Count() <= before[i])
                        return false;
                return true;
            },
            std::chrono::seconds(20));
        double worst = 0;
        for (auto& p : open) {
            const double ms = std::chrono::duration<double, std::milli>(p->Last() - start).count();
            each.push_back(ms);
            worst = std::max(worst, ms);
        }
        every.push_back(worst);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    open.clear();
    std::printf("inprocess_switchers=%d\ninprocess_pages=%d\nchanges=%d\n", switchers, pages,
                changes);
    std::printf("change_to_every_page_ms_median=%.3f\nchange_to_every_page_ms_p99=%.3f\n",
                Median(every), Quantile(every, 0.99));
    std::printf("change_to_one_page_ms_median=%.3f\n", Median(each));

    // /metrics on one kept-alive connection.
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    tcp::resolver resolver(ioc);
    stream.connect(resolver.resolve(settings.address, std::to_string(server.Port())));
    std::vector<double> metrics;
    std::size_t bytes = 0;
    for (int i = 0; i < metricsCalls; ++i) {
        http::request<http::empty_body> req(http::verb::get, "/metrics", 11);
        req.set(http::field::host, settings.address);
        req.set(http::field::authorization, "Bearer " + kToken);
        const auto start = Clock::now();
        http::write(stream, req);
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        metrics.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        bytes = res.body().size();
    }
    std::printf(
        "metrics_calls=%d\nmetrics_bytes=%zu\nmetrics_ms_median=%.3f\nmetrics_ms_p99=%.3f\n",
        metricsCalls, bytes, Median(metrics), Quantile(metrics, 0.99));
    board.SetObserver(nullptr);
    server.Stop();
}

// utime + stime of a process or one of its threads, in seconds.
double CpuSeconds(const std::string& statPath) {
    std::ifstream file(statPath);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string WebThreadStat(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = opendir(tasks.c_str());
    std::string found;
    while (dir != nullptr) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "kx507-web")
            found = tasks + "/" + entry->d_name + "/stat";
    }
    if (dir != nullptr)
        closedir(dir);
    return found;
}

struct Sim {
    kxsim::KxDevice device;
    kxsim::TcpServer server{device};
};

void Idle(const std::string& bridgePath, int switchers, int pages, int seconds) {
    CTestBroker broker;
    if (!broker.Start()) {
        std::fprintf(stderr, "mosquitto: %s\n", broker.Output().c_str());
        std::exit(1);
    }
    std::vector<std::unique_ptr<Sim>> sims;
    std::string sections;
    for (int i = 0; i < switchers; ++i) {
        sims.push_back(std::make_unique<Sim>());
        const std::string address = "127.48.202." + std::to_string(i + 1);
        sims.back()->server.Start(address, 0);
        sections += "[device sw" + std::to_string(i) + "]\nnet = " + address + ":" +
                    std::to_string(sims.back()->server.Port()) + "\n";
    }
    const std::string dir = MakeTempFolder("kx507-bench-web");
    WriteFile(dir + "/token", kToken + "\n", 0600);
    const int port = FreeLoopbackPort();
    auto run = [&](const char* mode, bool httpOn, int openPages) {
        const std::string config = "broker = " + broker.Url() + "\nbridge-id = bench\n" +
                                   (httpOn ? "http = 127.48.201.2:" + std::to_string(port) +
                                                 "\nhttp-token-file = " + dir + "/token\n"
                                           : std::string()) +
                                   "\n" + sections;
        WriteFile(dir + "/bridge.conf", config, 0600);
        CChildProcess bridge;
        bridge.OutputTo("/dev/null");
        bridge.Start(bridgePath, {"--config", dir + "/bridge.conf"});
        // Every switcher online, the start behind: then the quiet time.
        std::this_thread::sleep_for(std::chrono::seconds(8));
        std::vector<std::unique_ptr<Page>> open;
        for (int p = 0; p < openPages; ++p)
            open.push_back(std::make_unique<Page>("127.48.201.2", port));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::string procStat = "/proc/" + std::to_string(bridge.Pid()) + "/stat";
        const std::string webStat = httpOn ? WebThreadStat(bridge.Pid()) : std::string();
        const double p0 = CpuSeconds(procStat);
        const double w0 = webStat.empty() ? 0 : CpuSeconds(webStat);
        const int m0 = open.empty() ? 0 : open.front()->Count();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double p1 = CpuSeconds(procStat);
        const double w1 = webStat.empty() ? 0 : CpuSeconds(webStat);
        const int messages = open.empty() ? 0 : open.front()->Count() - m0;
        open.clear();
        bridge.Signal(SIGTERM);
        bridge.Wait(std::chrono::seconds(30));
        std::printf("idle_%s_process_cores=%.5f\nidle_%s_web_thread_cores=%.5f\nidle_%s_messages_"
                    "per_page=%d\n",
                    mode, (p1 - p0) / seconds, mode, (w1 - w0) / seconds, mode, messages);
    };
    std::printf("idle_switchers=%d\nidle_seconds=%d\nidle_pages=%d\n", switchers, seconds, pages);
    run("no_server", false, 0);
    run("server_no_page", true, 0);
    run("server_pages", true, pages);
}

} // namespace

int main(int argc, char** argv) {
    std::string bridgePath;
    int switchers = 100;
    int pages = 10;
    int changes = 300;
    int seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--bridge")
            bridgePath = value;
        else if (name == "--switchers")
            switchers = std::stoi(value);
        else if (name == "--pages")
            pages = std::stoi(value);
        else if (name == "--changes")
            changes = std::stoi(value);
        else if (name == "--seconds")
            seconds = std::stoi(value);
    }
    std::signal(SIGPIPE, SIG_IGN);
    InProcess(switchers, pages, changes, 300);
    if (!bridgePath.empty())
        Idle(bridgePath, switchers, pages, seconds);
    return 0;
}
