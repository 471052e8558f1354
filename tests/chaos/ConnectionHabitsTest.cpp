// The chaos server's connection habits: paces that change once per
// connection, faults that reach the later answers of a kept-alive
// connection, the close after some answers and the reset of a reused one.
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/chaos/ChaosServer.h"
#include "tests/chaos/ConnectionHabits.h"

namespace chaostest {
namespace {

constexpr std::uint64_t kSize = 1000;

/// A kept-alive client on one connection that reads answers framed by
/// Content-Length.
class KeptAliveClient {
public:
    explicit KeptAliveClient(const std::string& url)
        : socket_(Poco::Net::SocketAddress("127.0.0.1", PortOf(url))) {
        // Only keeps a broken server from hanging the test.
        socket_.setReceiveTimeout(Poco::Timespan(30, 0));
    }

    /// Sends a GET of /f.bin for `range` and returns the answer's head and
    /// body; throws when the connection was reset.
    std::pair<std::string, std::string> Get(const std::string& range) {
        const std::string request = "GET /f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: " + range +
                                    "\r\nConnection: keep-alive\r\n\r\n";
        socket_.sendBytes(request.data(), static_cast<int>(request.size()));
        while (buffer_.find("\r\n\r\n") == std::string::npos && Receive()) {
        }
        const auto end = buffer_.find("\r\n\r\n");
        if (end == std::string::npos) return {buffer_, ""};
        std::string head = buffer_.substr(0, end);
        const auto field = head.find("Content-Length: ");
        const std::size_t length =
            field == std::string::npos ? 0 : std::stoul(head.substr(field + 16));
        while (buffer_.size() < end + 4 + length && Receive()) {
        }
        std::string body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return {head, body};
    }

    /// True when the server closed the connection, with nothing more sent.
    bool ClosedByServer() { return !Receive() && buffer_.empty(); }

private:
    static std::uint16_t PortOf(const std::string& url) {
        const auto colon = url.rfind(':');
        return static_cast<std::uint16_t>(std::stoul(url.substr(colon + 1)));
    }

    bool Receive() {
        char piece[4096];
        const int n = socket_.receiveBytes(piece, sizeof piece);
        if (n <= 0) return false;
        buffer_.append(piece, static_cast<std::size_t>(n));
        return true;
    }

    Poco::Net::StreamSocket socket_;
    std::string buffer_;
};

Scenario HttpScenario() {
    Scenario scenario;
    scenario.seed = 7;
    scenario.size = kSize;
    return scenario;
}

bool HasLine(const std::vector<std::string>& log, const std::string& part) {
    for (const auto& line : log)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

TEST(ConnectionHabitsTest, PacesChangeOncePerConnectionAndHealedOnesNeverHalt) {
    Scenario scenario = HttpScenario();
    ConnectionPace pausing;
    pausing.rate = 1000;
    pausing.change = PaceChange::kPause;
    pausing.at = 0.5;
    pausing.pauseMs = 700;
    ConnectionPace slowing;
    slowing.change = PaceChange::kSlowDown;
    slowing.at = 0.25;
    slowing.slowRate = 300;
    scenario.paces = {pausing, slowing};
    ConnectionHabits habits(scenario);

    struct Case {
        int connection;
        bool heal;
        std::uint64_t rate;
        std::optional<std::uint64_t> pauseAt;  ///< nullopt: no change of pace
        std::chrono::milliseconds pause;
        std::optional<std::uint64_t> rateAfter;
    };
    using std::chrono::milliseconds;
    const Case cases[] = {
        {1, false, 1000, 50, milliseconds(700), std::nullopt},
        {1, false, 1000, std::nullopt, {}, std::nullopt},  // its next answer goes on evenly
        {2, false, 0, 25, milliseconds(0), 300},
        {3, false, 1000, 50, milliseconds(700), std::nullopt},  // the paces start over
        {4, true, 0, 25, milliseconds(0), 300},                 // a slow-down is no fault
        {5, false, 1000, std::nullopt, {}, std::nullopt},       // a pause is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("connection " + std::to_string(c.connection));
        if (c.heal) habits.Heal();
        testsupport::Response response;
        response.body = std::string(100, 'x');
        habits.Shape(c.connection, habits.CountRequest(c.connection), true, response);
        EXPECT_EQ(response.rateLimit, c.rate);
        ASSERT_EQ(response.pause.has_value(), c.pauseAt.has_value());
        if (!c.pauseAt) continue;
        EXPECT_EQ(response.pause->afterBytes, *c.pauseAt);
        EXPECT_EQ(response.pause->duration, c.pause);
        EXPECT_EQ(response.pause->rateAfter, c.rateAfter);
    }
}

TEST(ConnectionHabitsTest, FaultsReachLaterAnswersOfAKeptAliveConnectionUntilItsUnannouncedClose) {
    Scenario scenario = HttpScenario();
    scenario.faults = {Fault{}, Fault{FaultKind::kUnavailable, 0.0}};
    scenario.closeAfterAnswers = 3;
    ChaosServer server(scenario);
    const std::string bytes = server.CurrentBytes();
    KeptAliveClient client(server.Url());

    const auto first = client.Get("bytes=0-99");
    EXPECT_NE(first.first.find("206"), std::string::npos) << first.first;
    EXPECT_EQ(first.second, bytes.substr(0, 100));
    const auto second = client.Get("bytes=100-199");
    EXPECT_NE(second.first.find("503"), std::string::npos) << second.first;
    const auto third = client.Get("bytes=100-199");
    EXPECT_EQ(third.second, bytes.substr(100, 100));
    EXPECT_NE(third.first.find("Connection: keep-alive"), std::string::npos) << third.first;
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_TRUE(HasLine(server.AnswerLog(), "[connection 1, request 2] -> unavailable"));
}

TEST(ConnectionHabitsTest, EverySecondConnectionIsResetWhenReusedUntilTheServerIsHealed) {
    Scenario scenario = HttpScenario();
    scenario.resetAtRequest = 2;
    ChaosServer server(scenario);
    const std::string bytes = server.CurrentBytes();
    // Connections 1 and 2 before the heal, 3 and 4 after it.
    for (int connection = 1; connection <= 4; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        if (connection == 3) server.Heal();
        KeptAliveClient client(server.Url());
        EXPECT_EQ(client.Get("bytes=0-9").second, bytes.substr(0, 10));
        if (connection == 2) {
            EXPECT_THROW(client.Get("bytes=10-19"), Poco::Net::ConnectionResetException);
        } else {
            EXPECT_EQ(client.Get("bytes=10-19").second, bytes.substr(10, 10));
        }
    }
}

}  // namespace
}  // namespace chaostest
