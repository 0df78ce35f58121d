// The web server with a node of the test's own, on loopback: what a PUT
// leaves in the configuration file when the node cannot take it.
#include "web_server.h"

#include "temp_file.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

using namespace ws2811d;

// Takes every check, and then fails to start its new outputs.
class failing_node : public web::web_node {
public:
    web::node_status status() override { return {}; }
    const config &running() const override { return running_; }
    // No refusal, so the new configuration gets as far as apply(), where the failure under test
    // happens.
    std::optional<web::refusal> refuse(const config &) override { return std::nullopt; }
    std::optional<std::string> apply(const config &) override
    {
        applied++;
        return "ws2811_init failed: Out of memory";
    }
    void show_test_pattern(web::test_pattern) override {}
    std::vector<uint8_t> live_frame() override { return {}; }
    ws2811net::light_state light() override { return {}; }
    void set_light(const ws2811net::light_state &) override {}
    wled::device_info device(const std::string &) override { return {}; }

    config running_;
    // Tells a failure inside apply() from a request that was turned away before it.
    int applied = 0;
};

// Reads in binary mode so that the comparison sees the bytes as stored. A file that cannot be
// opened gives an empty string.
std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A port on loopback that nothing listens on now.
uint16_t free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which makes bind() pick a free one; getsockname() then reads back which
    // it was. The socket is closed before returning so that the server can bind the same number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length), 0);
    close(fd);
    return ntohs(a.sin_port);
}

// One request on loopback, the whole answer.
std::string ask(uint16_t port, const std::string &request)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each recv() to 20 seconds. Reading ends when the server closes the connection or when
    // nothing arrives in that time, and what came until then is returned.
    timeval bound{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    std::string answer;
    // A failed connect or a short send leaves the answer empty, which the test's check of the
    // status line then reports.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return answer;
}

TEST(WebServer, a_put_the_node_cannot_take_leaves_the_file_as_it_was)
{
    temp_file file("ws2811d-put", ".toml");
    // A file of the user's own hand, which the saved form would not repeat.
    const std::string written = "# the stage's node\n[[output]]\ngpio   = 18   # left\n";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the server starts.
    std::ofstream(file.path(), std::ios::binary) << written;

    failing_node node;
    const uint16_t port = free_port();
    web::server_settings settings;
    settings.http.listen = "127.0.0.1:" + std::to_string(port);
    settings.config_file = file.path();
    // The server is declared after the node and the temporary file, so it is destroyed before
    // them.
    auto server = web::web_server::start(settings, node, [](const std::string &) {});
    ASSERT_TRUE(server) << "no server on " << settings.http.listen;

    // The daemon's loop: the server's tasks run here until the answer came.
    std::atomic<bool> answered{false};
    // The client blocks until it has its answer, so it needs a thread of its own while this one
    // runs the server's tasks.
    auto answer = std::async(std::launch::async, [&] {
        // The count of 7 is not in the file, so a configuration saved from this body would show up
        // in the final comparison.
        const std::string body = R"({"output": [{"gpio": 18, "count": 7}]})";
        const std::string reply = ask(port, "PUT /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Content-Type: application/json\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body);
        // Set whether or not the request succeeded, so a failed client ends the loop below too.
        answered = true;
        return reply;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        // The wait is cut at 100 milliseconds so that the loop looks at the flag and the deadline
        // again even when the server has no task waiting.
        pollfd event{server->event_fd(), POLLIN, 0};
        if (poll(&event, 1, 100) > 0)
            server->run_tasks();
    }
    // Joins up with the client thread, also after the deadline has passed.
    const std::string reply = answer.get();

    // Exactly one call: the configuration got past the checks, and the failure did not lead to a
    // second attempt.
    EXPECT_EQ(node.applied, 1);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(reply.rfind("HTTP/1.1 500", 0), 0u) << reply;
    EXPECT_NE(reply.find("ws2811_init failed: Out of memory"), std::string::npos) << reply;
    // Comparing text rather than parsed settings also catches a rewrite with the same meaning,
    // such as one that drops the comment or the spaces after gpio.
    EXPECT_EQ(file_text(file.path()), written) << "the file is byte for byte as it was";
}

} // namespace
