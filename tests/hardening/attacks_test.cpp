// SPDX-License-Identifier: Apache-2.0
// attacks_test.cpp -- what a hostile page or another local user tries,
// against the real service over real TLS, each with the proof that it was
// refused: DNS-rebinding Host values that never reach the dispatcher,
// spoofed origins that never get a page's values, WebSocket upgrades that
// are never switched to, peers other than 127.0.0.1, adapter names that try
// to leave the adapter folder, another user's programs connecting or
// holding the ports, a planted copy folder and log profile in the shared
// /tmp, and another user's copy of the program answering on the ports in
// this user's name.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "certify.h"
#include "hardening.h"
#include "service/key_material.h"

namespace {

// Before gtest starts any thread: what these tests do to the shared copy
// folder stays inside this process's own /tmp.
const bool kPrivateTmp = kh::privateTmp();

using kt::HttpAnswer;

const char* const kClose = R"({"FunctionName":"KestrovanClose","SessionId":""})";

// One service for the request tables; started once, checked after each case.
class Attacks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_ = new kt::TempFolder();
    setenv("KESTROVAN_TEST_ADAPTER_LOG", (log_->path + "/calls").c_str(), 1);
    running_ = new kh::Running();
  }
  static void TearDownTestSuite() {
    kh::endShared(running_);
    unsetenv("KESTROVAN_TEST_ADAPTER_LOG");
    delete log_;
  }
  void SetUp() override { ASSERT_TRUE(running_->ok) << running_->service.output(); }
  void TearDown() override {
    HttpAnswer answer = running_->post(kClose, "https://a.example", {}, "https://[::1]:56559/");
    EXPECT_EQ(answer.status, 200) << "service stopped answering\n" << kh::tail(running_->service);
  }
  static std::string calls() {
    std::string text;
    kt::readFile(log_->path + "/calls", &text);
    return text;
  }

  static kt::TempFolder* log_;
  static kh::Running* running_;
};

kt::TempFolder* Attacks::log_ = nullptr;
kh::Running* Attacks::running_ = nullptr;

struct HostCase {
  const char* name;
  std::vector<std::string> hostLines;  // raw header lines, in order
  bool reaches;                        // the dispatcher sees the request
};

void PrintTo(const HostCase& c, std::ostream* out) {
  *out << c.name;
}

class HostTable : public Attacks, public ::testing::WithParamInterface<HostCase> {};

// Sent byte for byte over TLS (libcurl would fix up a missing or repeated
// Host). A refused form is answered 61904, or not at all when the HTTP layer
// itself rejects the request; either way the dispatch count must not move.
TEST_P(HostTable, OnlyTheLocalFormsReachTheDispatcher) {
  const HostCase& c = GetParam();
  size_t before = running_->settledDispatches();
  std::vector<std::string> headers = c.hostLines;
  headers.push_back("Origin: https://a.example");
  headers.push_back("Connection: close");
  kh::RawTls tls;
  ASSERT_TRUE(tls.connect(running_->installation->caFile, 56459));
  ASSERT_TRUE(tls.send(kh::rawPost(kClose, headers)));
  std::string answer = tls.receive();
  // The accepted request was answered (and therefore dispatched) before this
  // line; a refused one must leave the count as it was.
  size_t after = running_->settledDispatches();
  if (c.reaches) {
    EXPECT_EQ(after, before + 1) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  } else {
    EXPECT_EQ(after, before) << answer;
    if (answer.find("HTTP/1.1 200") != std::string::npos) {
      EXPECT_NE(answer.find(R"({"result": "NjE5MDQ="})"), std::string::npos) << answer;
    }
  }
}

const std::string kLong = "127.0.0.1:56459" + std::string(200, 'x');

INSTANTIATE_TEST_SUITE_P(
    Rebinding, HostTable,
    ::testing::Values(
        HostCase{"Localhost", {"Host: localhost:56459"}, true},
        HostCase{"Loopback", {"Host: 127.0.0.1:56459"}, true},
        // Any port after the local name: a browser names the host it
        // connects to, so only a page addressed to the loopback itself
        // sends these, whatever port it wrote.
        HostCase{"LocalhostOtherPort", {"Host: localhost:1"}, true},
        HostCase{"LongLoopbackTruncated", {"Host: " + kLong}, true},
        HostCase{"EvilNameRightPort", {"Host: evil.test:56459"}, false},
        // A page on a name the attacker made resolve to 127.0.0.1.
        HostCase{"RebindName", {"Host: rebind.evil.test:56459"}, false},
        HostCase{"RebindNameNoPort", {"Host: rebind.evil.test"}, false},
        HostCase{"LocalhostSubdomainOfEvil", {"Host: localhost.evil.test:56459"}, false},
        HostCase{"LocalhostTrailingDot", {"Host: localhost.:56459"}, false},
        HostCase{"AllZeros", {"Host: 0.0.0.0:56459"}, false},
        HostCase{"OtherLoopback", {"Host: 127.0.0.2:56459"}, false},
        HostCase{"ShortLoopback", {"Host: 127.1:56459"}, false},
        HostCase{"MappedIpv6", {"Host: [::ffff:127.0.0.1]:56459"}, false},
        HostCase{"Ipv6Loopback", {"Host: [::1]:56459"}, false},
        HostCase{"DecimalLoopback", {"Host: 2130706433:56459"}, false},
        HostCase{"UpperCase", {"Host: LOCALHOST:56459"}, false},
        HostCase{"NoPort", {"Host: localhost"}, false},
        HostCase{"LeadingBlankInValue", {"Host:  evil.test:56459"}, false},
        HostCase{"Empty", {"Host:"}, false},
        HostCase{"Missing", {}, false},
        HostCase{"EvilThenLocal", {"Host: evil.test:56459", "Host: localhost:56459"}, false},
        HostCase{"LocalThenEvil", {"Host: localhost:56459", "Host: evil.test:56459"}, false}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

// A page may open a WebSocket to the loopback with no preflight and no
// CORS check: the browser only sends its Origin. The service speaks no
// WebSocket: an upgrade is never switched to (no 101), never answered with
// anything a page could read, and never dispatched, whatever its Origin.
struct UpgradeCase {
  const char* name;
  std::vector<std::string> headers;
};

void PrintTo(const UpgradeCase& c, std::ostream* out) {
  *out << c.name;
}

class WebSocketUpgrade : public Attacks, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(WebSocketUpgrade, IsRefusedWithoutADispatch) {
  const UpgradeCase& c = GetParam();
  size_t before = running_->settledDispatches();
  size_t refusedBefore = running_->service.count("Request method error: ");
  std::string request = "GET / HTTP/1.1\r\n";
  for (const std::string& header : c.headers)
    request += header + "\r\n";
  request += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
             "Sec-WebSocket-Version: 13\r\n\r\n";
  kh::RawTls tls;
  ASSERT_TRUE(tls.connect(running_->installation->caFile, 56459));
  ASSERT_TRUE(tls.send(request));
  std::string answer = tls.receive(10);
  EXPECT_EQ(answer.find("101"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Sec-WebSocket-Accept"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << answer;
  EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 4", 0) == 0) << answer;
  EXPECT_TRUE(running_->service.waitFor("Request method error: ", 10, refusedBefore + 1));
  EXPECT_EQ(running_->settledDispatches(), before) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    Origins, WebSocketUpgrade,
    ::testing::Values(
        UpgradeCase{"ForeignOrigin", {"Host: localhost:56459", "Origin: https://evil.test"}},
        UpgradeCase{"ForeignOriginRebindHost", {"Host: rebind.evil.test:56459", "Origin: http://rebind.evil.test"}},
        UpgradeCase{"LookAlikeOrigin", {"Host: localhost:56459", "Origin: https://a.example.evil.test"}},
        UpgradeCase{"NoOrigin", {"Host: localhost:56459"}},
        UpgradeCase{"PageOrigin", {"Host: localhost:56459", "Origin: https://a.example"}}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

// The origin handed to the adapter (its unlock "url") and to the value store
// is exactly the page's, however the headers are dressed up: the page can
// neither read nor replace a value stored for ok.example.
struct OriginCase {
  const char* name;
  std::vector<std::string> headers;
  const char* handedOver;  // the origin the adapter must see; null: refused (61012)
};

void PrintTo(const OriginCase& c, std::ostream* out) {
  *out << c.name;
}

class OriginSpoofing : public Attacks, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(OriginSpoofing, AdaptersAndValuesSeeOnlyThePagesOrigin) {
  const OriginCase& c = GetParam();
  // A value only https://ok.example may read, stored by ok.example's session.
  HttpAnswer owner = running_->post(kh::echoJson(), "https://ok.example");
  std::string ownerSession = kh::values(owner)["SessionID"];
  ASSERT_EQ(ownerSession.size(), 12u) << owner.body;
  HttpAnswer stored = running_->post(R"({"FunctionName":"setKestrovanValue","SessionId":")" + ownerSession +
                                         R"(","channel":"secret","domain_list":"ok.example","timeout":"0",)"
                                         R"("value":"owner-only"})",
                                     "https://ok.example");
  ASSERT_EQ(kh::result(stored), "0");

  size_t callsBefore = calls().size();
  std::vector<std::string> headers = c.headers;
  headers.push_back("Host: localhost:56459");
  HttpAnswer opened = kt::post(running_->installation->caFile, kh::echoJson(), "", headers);
  ASSERT_EQ(opened.status, 200);
  std::string unlocks = calls().substr(callsBefore);
  if (c.handedOver == nullptr) {
    EXPECT_EQ(kh::result(opened), "61012");
    EXPECT_EQ(unlocks.find("Kestrovan_Unlock"), std::string::npos) << unlocks;
  } else {
    std::string session = kh::values(opened)["SessionID"];
    ASSERT_EQ(session.size(), 12u) << opened.body;
    EXPECT_NE(unlocks.find(std::string("\tKestrovan_Unlock\t") + c.handedOver + "\n"), std::string::npos) << unlocks;
    HttpAnswer read = kt::post(running_->installation->caFile,
                               R"({"FunctionName":"getKestrovanValue","SessionId":")" + session +
                                   R"(","channel":"secret"})",
                               "", headers);
    EXPECT_EQ(kh::values(read)["result"], "") << "a spoofed origin read the value";
    // Nor may it replace the value (and with it who may read it).
    HttpAnswer replaced = kt::post(running_->installation->caFile,
                                   R"({"FunctionName":"setKestrovanValue","SessionId":")" + session +
                                       R"(","channel":"SECRET","domain_list":"*","timeout":"0","value":"spoofed"})",
                                   "", headers);
    EXPECT_EQ(kh::result(replaced), "61021") << "a spoofed origin replaced the value";
    running_->post(R"({"FunctionName":"KestrovanClose","SessionId":")" + session + "\"}", "", headers);
  }
  // The owner still reads its value: the attempt changed nothing.
  HttpAnswer own = running_->post(
      R"({"FunctionName":"getKestrovanValue","SessionId":")" + ownerSession + R"(","channel":"secret"})",
      "https://ok.example");
  EXPECT_EQ(kh::result(own), "owner-only");
  running_->post(R"({"FunctionName":"KestrovanClose","SessionId":")" + ownerSession + "\"}", "https://ok.example");
}

INSTANTIATE_TEST_SUITE_P(
    Headers, OriginSpoofing,
    ::testing::Values(
        OriginCase{"Userinfo", {"Origin: https://ok.example@evil.test"}, "https://ok.example@evil.test"},
        OriginCase{"UserinfoWithPort", {"Origin: https://ok.example:443@evil.test"}, "https://ok.example:443@evil.test"},
        OriginCase{"LookAlikeSuffix", {"Origin: https://ok.example.evil.test"}, "https://ok.example.evil.test"},
        OriginCase{"LookAlikePrefix", {"Origin: https://evilok.example"}, "https://evilok.example"},
        OriginCase{"NullWithEvilReferer",
                   {"Origin: null", "Referer: https://evil.test/page?from=https://ok.example"},
                   "https://evil.test"},
        OriginCase{"RefererQueryHoldsAllowedOrigin",
                   {"Referer: https://evil.test/?https://ok.example/"},
                   "https://evil.test"},
        // Cut at the third "/": the fragment's slashes end the host early,
        // and what is left is still the evil page's own host.
        OriginCase{"RefererFragmentHoldsAllowedOrigin",
                   {"Referer: https://evil.test#//ok.example"},
                   "https://evil.test#"},
        OriginCase{"NullAlone", {"Origin: null"}, nullptr}),
    [](const ::testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

// The IPv4 listeners admit 127.0.0.1 only: a peer bound to 127.0.0.2 is
// dropped before TLS on every port, and its request never dispatches.
// A page that learnt another site's session identifier meets an unknown
// session on every function: nothing reaches the adapter, nothing is
// released or stored, and the site that opened it goes on.
TEST_F(Attacks, AnotherSitesSessionIdIsUnknownToAPage) {
  const std::string bank = "https://bank.example";
  std::string session = kh::values(running_->post(kh::echoJson(), bank))["SessionID"];
  ASSERT_EQ(session.size(), 12u);
  ASSERT_EQ(kh::result(running_->post(R"({"FunctionName":"setKestrovanValue","SessionId":")" + session +
                                          R"(","channel":"note","domain_list":"bank.example","timeout":"0",)"
                                          R"("value":"bank's"})",
                                      bank)),
            "0");
  auto request = [](const std::string& id, const char* function) {
    return std::string(R"({"FunctionName":")") + function + R"(","SessionId":")" + id +
           R"(","id":"x","channel":"note","domain_list":"*","timeout":"0","value":"planted"})";
  };
  std::map<std::string, std::string> unknown =
      kh::values(running_->post(request("ZZZZZZZZ_SID", "ListCertificates"), "https://evil.test"));
  ASSERT_EQ(unknown["result"], "61001");
  size_t callsBefore = calls().size();
  for (const char* function : {"ListCertificates", "Authenticate", "KestrovanEcho", "setKestrovanValue",
                               "getKestrovanValue", "KestrovanClose", "KestrovanForceRelease"}) {
    for (const char* origin : {"https://evil.test", "https://BANK.example", "http://bank.example",
                               "https://bank.example:8443"}) {
      HttpAnswer answer = running_->post(request(session, function), origin);
      EXPECT_EQ(answer.status, 200) << function << " " << origin;
      EXPECT_EQ(kh::values(answer), unknown) << function << " " << origin << ": " << answer.body;
    }
  }
  EXPECT_EQ(calls().substr(callsBefore), "") << "a call reached the adapter";
  std::map<std::string, std::string> echo =
      kh::values(running_->post(R"({"FunctionName":"KestrovanEcho","SessionId":")" + session + "\"}", bank));
  EXPECT_EQ(echo["result"], "0") << "the session is still open for its site";
  EXPECT_EQ(kh::result(running_->post(
                R"({"FunctionName":"getKestrovanValue","SessionId":")" + session + R"(","channel":"note"})", bank)),
            "bank's");
  running_->post(R"({"FunctionName":"KestrovanForceRelease","SessionId":")" + session + "\"}", bank);
  EXPECT_EQ(kh::result(running_->post(R"({"FunctionName":"KestrovanEcho","SessionId":")" + session + "\"}", bank)),
            "61001");
}

TEST_F(Attacks, PeerOtherThan127_0_0_1IsRefusedOnEveryPort) {
  for (unsigned short port : kt::kPorts) {
    size_t refusedBefore = running_->service.count("Illegal connection ip: ");
    size_t before = running_->settledDispatches();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
    ASSERT_EQ(bind(fd, (sockaddr*)&local, sizeof(local)), 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    ASSERT_EQ(connect(fd, (sockaddr*)&server, sizeof(server)), 0);
    std::string hello = "\x16\x03\x01\x00\x05hello" + kh::rawPost(kClose, {"Host: localhost:56459"});
    (void)!write(fd, hello.data(), hello.size());
    char buffer[64];
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    EXPECT_LE(read(fd, buffer, sizeof(buffer)), 0) << port;
    close(fd);
    EXPECT_TRUE(running_->service.waitFor("Illegal connection ip: ", 10, refusedBefore + 1)) << port;
    EXPECT_EQ(running_->settledDispatches(), before) << port;
  }
}

// ---- adapter names ----

// Marker libraries planted everywhere a hostile name could lead; the marker
// file gets a line if any of them is ever loaded.
class AdapterNames : public ::testing::Test {
 protected:
  void SetUp() override {
    marker_ = places_.path + "/marker";
    setenv("KESTROVAN_MARKER_FILE", marker_.c_str(), 1);
    std::string syslib = places_.path + "/syslib";
    mkdir(syslib.c_str(), 0755);
    // A bare library name would be searched along LD_LIBRARY_PATH.
    setenv("LD_LIBRARY_PATH", syslib.c_str(), 1);
    running_ = std::make_unique<kh::Running>(KESTROVAN_TEST_ADAPTER,
                                             std::vector<std::pair<std::string, std::string>>{}, false);
    ASSERT_TRUE(running_->installation->ok);
    const std::string root = running_->installation->root.path;
    std::string abs = places_.path + "/abs";
    mkdir(abs.c_str(), 0755);
    for (const std::string& place :
         {root + "/x.so", root + "/x", root + "/bin/x.so", root + "/Evil.so", abs + "/m.so", abs + "/m",
          syslib + "/libkestrovanmarker.so", syslib + "/libkestrovanmarker.so.so", syslib + "/m.so",
          places_.path + "/x.so"})
      ASSERT_TRUE(kt::copyFile(KESTROVAN_MARKER_ADAPTER, place, 0755)) << place;
    // bin/x.so is the executable's own folder, not an adapter folder; kept
    // as a place so that a name reaching it shows up.
    ASSERT_TRUE(running_->start()) << running_->service.output();
    unsetenv("LD_LIBRARY_PATH");
  }
  void TearDown() override {
    if (running_) {
      EXPECT_EQ(running_->service.stop(), 0) << kh::tail(running_->service);
    }
    unsetenv("KESTROVAN_MARKER_FILE");
  }
  kt::TempFolder places_;
  std::string marker_;
  std::unique_ptr<kh::Running> running_;
};

TEST_F(AdapterNames, NothingOutsideTheAdapterFolderIsLoaded) {
  const std::string abs = places_.path + "/abs";
  const std::string root = running_->installation->root.path;
  const std::string longName(5000, 'a');
  struct Name {
    std::string libDir, comName;
  } names[] = {
      {"..", "x"},
      {"NORTA", "../x"},
      {"NORTA", "../../x"},
      {"../..", "x"},
      {"NORTA/..", "x"},
      {"..\\u002f..", "x"},
      {"NORTA", "..\\u002fx"},
      {"\\u002e\\u002e", "x"},
      {"%2e%2e%2f", "x"},
      {"NORTA", "%2e%2e%2fx"},
      {"%2e%2e", "x"},
      {abs, "m"},
      {"NORTA", abs + "/m"},
      {"/", root.substr(1) + "/x"},
      {"NORTA", longName},
      {longName, "x"},
      {"NORTA/" + longName, "../../x"},
      {"NORTA", "libkestrovanmarker"},
      {"NORTA", "libkestrovanmarker.so"},
      {"", "libkestrovanmarker"},
      {"", "m"},
      {"NORTA", ""},
      {"..", ".."},
      {"NORTA", "Evil\\u0000/../../x"},
  };
  for (const Name& name : names) {
    for (const char* pathId : {"", "0"}) {
      std::string json = std::string(R"({"FunctionName":"KestrovanEcho","SessionId":"","PathID":")") + pathId +
                         R"(","LibDir":")" + name.libDir + R"(","ComName":")" + name.comName + "\"}";
      HttpAnswer answer = running_->post(json, "https://a.example");
      std::string code = kh::result(answer);
      EXPECT_TRUE(code == "61009" || code == "61902")
          << name.libDir.substr(0, 80) << " / " << name.comName.substr(0, 80) << " answered " << code;
      std::string marker;
      EXPECT_FALSE(kt::readFile(marker_, &marker)) << "loaded: " << marker << " for " << name.libDir.substr(0, 80)
                                                   << " / " << name.comName.substr(0, 80);
    }
  }
  // The real adapter still loads through the table: the refusals above were
  // about the names, not a broken installation.
  EXPECT_EQ(kh::result(running_->post(kh::echoJson(), "https://a.example")), "0");
  std::string marker;
  EXPECT_FALSE(kt::readFile(marker_, &marker)) << marker;

  // And the marker shows a load when there is one: inside an adapter folder
  // of the installation, named by its folder and name, it loads.
  std::string folder = running_->installation->bin + "/Mark";
  mkdir(folder.c_str(), 0700);
  ASSERT_TRUE(kt::copyFile(KESTROVAN_MARKER_ADAPTER, folder + "/m.so", 0700));
  HttpAnswer inside = running_->post(
      R"({"FunctionName":"KestrovanEcho","SessionId":"","PathID":"0","LibDir":"Mark","ComName":"m",)"
      R"("minServerVersion":"3.0.23.0721"})",
      "https://a.example");
  EXPECT_EQ(kh::result(inside), "0") << inside.body;
  ASSERT_TRUE(kt::readFile(marker_, &marker));
  EXPECT_NE(marker.find(running_->installation->copyFolder + "/m-"), std::string::npos) << marker;
}

// ---- another user of the machine ----

const char* const kOtherUser[] = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// Runs argv as uid/gid 65534 (nobody), with no groups. Returns its exit
// status; output gets what it printed.
int asOtherUser(const std::vector<std::string>& argv, std::string* output) {
  std::vector<std::string> command(std::begin(kOtherUser), std::end(kOtherUser));
  command.insert(command.end(), argv.begin(), argv.end());
  return kt::runProgram(command, "", output);
}

// The same request, made with curl by this user and by another user: the
// other user's connection is closed before TLS, with no answer, and the
// service names that user; this user's is answered. The CA file is one both
// users can read.
struct ForeignCase {
  const char* name;
  const char* url;
  unsigned short port;
};

void PrintTo(const ForeignCase& c, std::ostream* out) {
  *out << c.name;
}

class ForeignUser : public Attacks, public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignUser, GetsNoAnswerWhereThisUserDoes) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  const ForeignCase& c = GetParam();
  kt::TempFolder shared;
  ASSERT_EQ(chmod(shared.path.c_str(), 0755), 0);
  std::string ca;
  ASSERT_TRUE(kt::readFile(running_->installation->caFile, &ca));
  ASSERT_TRUE(kt::writeFile(shared.path + "/ca.pem", ca, 0644));
  const std::vector<std::string> curl = {
      "curl", "-sS", "-g", "--max-time", "20", "--cacert", shared.path + "/ca.pem", "-H",
      "Host: localhost:" + std::to_string(c.port), "-H", "Origin: https://a.example", "--data-urlencode",
      "Parameter=" + kt::base64(kClose), "-w", "\nHTTP %{http_code}\n", c.url};

  size_t refusedBefore = running_->service.count("Connection of another user refused: uid 65534 from ");
  size_t before = running_->settledDispatches();
  std::string foreign;
  int foreignStatus = asOtherUser(curl, &foreign);
  EXPECT_NE(foreignStatus, 0) << foreign;
  EXPECT_NE(foreign.find("HTTP 000"), std::string::npos) << foreign;
  EXPECT_EQ(foreign.find("result"), std::string::npos) << foreign;
  EXPECT_TRUE(running_->service.waitFor("Connection of another user refused: uid 65534 from ", 10, refusedBefore + 1))
      << kh::tail(running_->service);
  EXPECT_EQ(running_->settledDispatches(), before);
  // One line per refused connection, naming the address it came from.
  std::string output = running_->service.output();
  size_t line = output.rfind("Connection of another user refused: uid 65534 from ");
  ASSERT_NE(line, std::string::npos);
  std::string from = output.substr(line, output.find('\n', line) - line);
  EXPECT_NE(from.find(std::string("from ") + (c.url[8] == '[' ? "[::1]:" : "127.0.0.1:")), std::string::npos)
      << from;

  std::string own;
  EXPECT_EQ(kt::runProgram(curl, "", &own), 0) << own;
  EXPECT_NE(own.find("HTTP 200"), std::string::npos) << own;
  EXPECT_NE(own.find(R"({"SessionID": ")"), std::string::npos) << own;
  EXPECT_EQ(running_->settledDispatches(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ForeignUser,
    ::testing::Values(ForeignCase{"Ipv4First", "https://127.0.0.1:56459/", 56459},
                      ForeignCase{"Ipv6First", "https://[::1]:56459/", 56459},
                      ForeignCase{"Ipv4Second", "https://127.0.0.1:56559/", 56559},
                      ForeignCase{"Ipv6Second", "https://[::1]:56559/", 56559},
                      ForeignCase{"Ipv4Third", "https://127.0.0.1:56659/", 56659},
                      ForeignCase{"Ipv6Third", "https://[::1]:56659/", 56659}),
    [](const ::testing::TestParamInfo<ForeignCase>& info) { return std::string(info.param.name); });

// Another user's program holds the first port on both addresses before the
// service starts: the start-up lines name that user, the service starts on
// the other four and serves there.
TEST(PortsHeldByAnotherUser, AreNamedAndTheRestServed) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  ASSERT_TRUE(kt::waitForFreePorts(120));
  kt::Installation installation(KESTROVAN_SERVICE_EXE, KESTROVAN_TEST_ADAPTER);
  ASSERT_TRUE(installation.ok);
  kt::ServiceProcess holder;
  std::vector<std::string> hold(std::begin(kOtherUser), std::end(kOtherUser));
  for (const char* part : {KESTROVAN_HOLD_PORT, "127.0.0.1", "56459", "::1", "56459"})
    hold.push_back(part);
  ASSERT_TRUE(holder.run(hold, ""));
  ASSERT_TRUE(holder.waitFor("holding", 30)) << holder.output();

  kt::ServiceProcess service;
  ASSERT_TRUE(service.start(installation.exe, installation.home, /*waitForFreePorts=*/false));
  ASSERT_TRUE(service.waitFor("NORTAKestrovan initialization: Success", 60)) << service.output();
  std::string output = service.output();
  EXPECT_NE(output.find("NORTAKestrovan at 127.0.0.1:56459 launch state: Fail"), std::string::npos) << output;
  EXPECT_NE(output.find("NORTAKestrovan at [::1]:56459 launch state: Fail"), std::string::npos) << output;
  EXPECT_NE(output.find("Port held by another user: 127.0.0.1:56459 uid 65534"), std::string::npos) << output;
  EXPECT_NE(output.find("Port held by another user: [::1]:56459 uid 65534"), std::string::npos) << output;
  EXPECT_NE(output.find("Ports held by another user, not served: 127.0.0.1:56459 (uid 65534), [::1]:56459 (uid "
                        "65534)"),
            std::string::npos)
      << output;
  // The summary comes before the service reports itself up.
  EXPECT_LT(output.find("Ports held by another user, not served: "),
            output.find("NORTAKestrovan initialization: Success"));
  EXPECT_EQ(service.count("launch state: Success"), 4u) << output;
  for (const char* url : {"https://127.0.0.1:56559/", "https://[::1]:56659/"}) {
    kt::HttpAnswer answer = kt::post(installation.caFile, kClose, "https://a.example", {"Host: localhost:56559"}, url);
    EXPECT_EQ(answer.status, 200) << url;
    EXPECT_NE(answer.body.find(R"({"SessionID": ")"), std::string::npos) << url << " " << answer.body;
  }
  EXPECT_EQ(service.stop(), 0);
  holder.stop();
}

// ---- the shared /tmp, as another user ----

const char* const kCopyFolder = "/tmp/NORTAKestrovan";

// Another user makes /tmp/NORTAKestrovan first (mode 0777) and fills it: a
// marker library under the adapter's name, a link named like a session copy
// that points at it, a link in place of the log, and a log profile that
// sends the log into the user's file. The service uses none of it: its
// copies and its profile are in the user's own folders.
class SharedTmp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to act as another user";
    RecordProperty("private_tmp", kPrivateTmp ? "yes" : "no");
    ASSERT_TRUE(kt::waitForFreePorts(120));
    // What another run left in the shared folder is set aside and put back.
    saved_ = std::string(kCopyFolder) + ".saved-" + std::to_string(getpid());
    hadFolder_ = rename(kCopyFolder, saved_.c_str()) == 0;
    chmod(planted_.path.c_str(), 0755);  // readable by the other user
    library_ = planted_.path + "/marker.so";
    ASSERT_TRUE(kt::copyFile(KESTROVAN_MARKER_ADAPTER, library_, 0755));
    marker_ = planted_.path + "/marker";
    setenv("KESTROVAN_MARKER_FILE", marker_.c_str(), 1);
    setenv("KESTROVAN_TEST_ADAPTER_LOG", (planted_.path + "/calls").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("KESTROVAN_MARKER_FILE");
    unsetenv("KESTROVAN_TEST_ADAPTER_LOG");
    kt::runProgram({"rm", "-rf", kCopyFolder}, "", nullptr);
    if (hadFolder_)
      rename(saved_.c_str(), kCopyFolder);
  }
  // Plants the folder as uid 65534; victim is the user's file the planted
  // profile and log link aim at.
  void plant(const std::string& victim) {
    std::string script = std::string("set -e; mkdir -m 0777 ") + kCopyFolder + "; chmod 0777 " + kCopyFolder +
                         "; cp " + library_ + " " + kCopyFolder + "/HelmPKICryptAdapter.so; " + "ln -s " + library_ +
                         " " + kCopyFolder + "/HelmPKICryptAdapter-AAAAAAAA_SID.so; " + "ln -s " + victim + " " +
                         kCopyFolder + "/NORTAKestrovan.log; " + "printf '[NORTAKestrovan]\\nLog File=" + victim +
                         "\\nLog Level=5\\n' > " + kCopyFolder + "/NORTAKestrovan.ini";
    std::string output;
    ASSERT_EQ(asOtherUser({"sh", "-c", script}, &output), 0) << output;
  }
  std::string calls() {
    std::string text;
    kt::readFile(planted_.path + "/calls", &text);
    return text;
  }
  void expectMarkerNeverRan() {
    std::string text;
    EXPECT_FALSE(kt::readFile(marker_, &text)) << "planted library loaded: " << text;
  }

  kt::TempFolder planted_;
  std::string saved_, library_, marker_;
  bool hadFolder_ = false;
};

// Two sessions, two origins: each runs on a copy of its own in the user's
// copy folder (the test adapter records the file name of the copy each call
// ran in), and the second origin's unlock never reaches the first copy.
TEST_F(SharedTmp, PlantedCopyFolderAndLogProfileAreNotUsed) {
  kh::Running running(KESTROVAN_TEST_ADAPTER, {}, false);
  ASSERT_TRUE(running.installation->ok);
  std::string victim = running.installation->home + "/precious.txt";
  const std::string precious = "the user's own file\n";
  ASSERT_TRUE(kt::writeFile(victim, precious));
  chmod(running.installation->home.c_str(), 0755);
  chmod(running.installation->root.path.c_str(), 0755);
  plant(victim);

  ASSERT_TRUE(running.start()) << running.service.output();
  std::string sessions[2];
  const char* origins[2] = {"https://a.example", "https://b.example"};
  for (int i = 0; i < 2; i++) {
    HttpAnswer opened = running.post(kh::echoJson(), origins[i]);
    EXPECT_EQ(kh::result(opened), "0") << opened.body;
    sessions[i] = kh::values(opened)["SessionID"];
    ASSERT_EQ(sessions[i].size(), 12u) << opened.body;
  }
  for (int i = 0; i < 2; i++) {
    HttpAnswer call =
        running.post(R"({"FunctionName":"Anything","SessionId":")" + sessions[i] + "\"}", origins[i]);
    EXPECT_EQ(kh::result(call), "ok:Anything");
  }
  std::string log = calls();
  for (int i = 0; i < 2; i++) {
    const std::string copy = "HelmPKICryptAdapter-" + sessions[i] + ".so\t";
    EXPECT_NE(log.find(copy + "enter\tKestrovan_Unlock\t" + origins[i] + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(copy + "enter\tAnything"), std::string::npos) << log;
    EXPECT_EQ(log.find(copy + "enter\tKestrovan_Unlock\t" + origins[1 - i]), std::string::npos) << log;
  }
  // No call ran in the installed file or in anything planted.
  EXPECT_EQ(log.find("HelmPKICryptAdapter.so\t"), std::string::npos) << log;
  EXPECT_EQ(log.find("AAAAAAAA_SID"), std::string::npos) << log;
  for (const std::string& session : sessions)
    running.post(R"({"FunctionName":"KestrovanClose","SessionId":")" + session + "\"}", "https://a.example");
  EXPECT_EQ(running.service.stop(), 0);

  std::string output = running.service.output();
  EXPECT_EQ(kt::valueAfter(output, "CopyPath: "), running.installation->copyFolder);
  EXPECT_EQ(kt::valueAfter(output, "Log search path: "),
            running.installation->home + "/NORTAKestrovan/NORTAKestrovan.ini");
  EXPECT_NE(output.find("Log state: Disable"), std::string::npos) << output;
  EXPECT_EQ(output.find(kCopyFolder), std::string::npos) << output;
  EXPECT_EQ(running.service.count("Copied adapter: Active"), 2u) << output;
  expectMarkerNeverRan();
  std::string text;
  ASSERT_TRUE(kt::readFile(victim, &text));
  EXPECT_EQ(text, precious);
  struct stat info;
  ASSERT_EQ(lstat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 0u);
}

// With the real PKI adapter: a page whose origin is not on the user's list
// is refused at unlock; with the sessions sharing one loaded adapter that
// refusal reset the allowed session too (its Hash then answered 71016).
// Each session on its own copy, the allowed session goes on.
TEST_F(SharedTmp, ARefusedOriginCannotChangeAnAllowedSession) {
  kt::Installation installation(KESTROVAN_SERVICE_EXE, KESTROVAN_HELM_ADAPTER);
  ASSERT_TRUE(installation.ok);
  const std::string config = installation.home + "/.config";
  for (const std::string& folder : {config, config + "/kestrovan", config + "/kestrovan/helm"})
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
  ASSERT_TRUE(kt::writeFile(config + "/kestrovan/helm/allowed-origins", "https://ok.example\n", 0600));
  plant(installation.home + "/precious.txt");

  kt::ServiceProcess service;
  ASSERT_TRUE(service.start(installation.exe, installation.home, true, {"XDG_CONFIG_HOME=" + config}));
  ASSERT_TRUE(service.waitFor("NORTAKestrovan initialization: Success", 60)) << service.output();
  auto post = [&](const std::string& json, const std::string& origin) {
    return kh::values(kt::post(installation.caFile, json, origin));
  };
  const std::string hash = R"(","FunctionName":"Hash","data":"YQ==","data_KestrovanBase64Flag":"true"})";
  std::string allowed = post(kh::echoJson(), "https://ok.example")["SessionID"];
  ASSERT_EQ(allowed.size(), 12u) << service.output();
  EXPECT_NE(post(R"({"SessionId":")" + allowed + hash, "https://ok.example")["result"].find(R"("code":0)"),
            std::string::npos);

  std::map<std::string, std::string> refused = post(kh::echoJson(), "https://evil.example");
  EXPECT_NE(refused["result"].find("71016"), std::string::npos) << refused["result"];

  std::string again = post(R"({"SessionId":")" + allowed + hash, "https://ok.example")["result"];
  EXPECT_NE(again.find(R"("code":0)"), std::string::npos) << again;
  EXPECT_EQ(again.find("71016"), std::string::npos) << again;
  post(R"({"FunctionName":"KestrovanClose","SessionId":")" + allowed + "\"}", "https://ok.example");
  EXPECT_EQ(service.stop(), 0);
  EXPECT_EQ(service.count("Copied adapter: Active"), 2u) << service.output();
  expectMarkerNeverRan();
}

// ---- another user's copy of the program answering for this user ----

// The victim's service is down (it stops when another user holds the
// console, and starts on what ports are left); another local user runs a
// copy of the same program with an adapter of their own on the ports. The
// victim's client trusts only the victim's CA. The attacker's adapter is the
// test adapter, recording every call it gets into a file.
struct Impersonation {
  const char* name;
  bool legacyVictim;  // the victim still has an older data.dat, for the built-in key
  // Fills the attacker's own folder, knowing the victim's certificate (any
  // handshake shows it).
  bool (*prepare)(const kt::Installation& attacker, const std::string& victimCert);
  const char* copyStart;  // what the attacker's copy prints at start
  bool answers;           // the victim's client completes a request on the copy
};

void PrintTo(const Impersonation& c, std::ostream* out) {
  *out << c.name;
}

std::string keyFile(const kt::Installation& installation) {
  return installation.home + "/NORTAKestrovan/key.pem";
}

// As an earlier installation left it: a certificate for the key built into
// the program, signed by that installation's CA, and no key file.
bool olderInstallation(const kt::Installation& installation) {
  std::string ca;
  std::string cert = kt::certificateFor(KestrovanKeyMaterial_publicKey, 397, &ca);
  return !cert.empty() && kt::writeFile(installation.certFile, cert) &&
         kt::writeFile(installation.caFile, ca, 0644) && unlink(keyFile(installation).c_str()) == 0;
}

bool ownProvisioning(const kt::Installation&, const std::string&) {
  return true;
}
bool victimsCertificateOwnKey(const kt::Installation& attacker, const std::string& victimCert) {
  return kt::writeFile(attacker.certFile, victimCert);
}
bool victimsCertificateNoKey(const kt::Installation& attacker, const std::string& victimCert) {
  return kt::writeFile(attacker.certFile, victimCert) && unlink(keyFile(attacker).c_str()) == 0;
}
bool builtInKeyOwnCa(const kt::Installation& attacker, const std::string&) {
  return olderInstallation(attacker);
}

class AnotherUsersCopy : public ::testing::TestWithParam<Impersonation> {};

TEST_P(AnotherUsersCopy, IsNotTrustedAsTheUsersService) {
  const Impersonation& c = GetParam();
  kt::Installation victim(KESTROVAN_SERVICE_EXE, KESTROVAN_TEST_ADAPTER);
  ASSERT_TRUE(victim.ok);
  if (c.legacyVictim) {
    ASSERT_TRUE(olderInstallation(victim));
  }
  std::string victimCert;
  {
    kt::ServiceProcess service;
    ASSERT_TRUE(service.start(victim.exe, victim.home));
    ASSERT_TRUE(service.waitFor("NORTAKestrovan initialization: Success", 60)) << service.output();
    victimCert = kt::servedCertificate(kt::kPorts[0], false);
    // The victim's own client gets through to the victim's own service.
    EXPECT_EQ(kt::post(victim.caFile, kh::echoJson(), "https://bank.example").status, 200);
    EXPECT_EQ(service.stop(), 0);
  }
  ASSERT_FALSE(victimCert.empty());

  kt::Installation attacker(KESTROVAN_SERVICE_EXE, KESTROVAN_TEST_ADAPTER);
  ASSERT_TRUE(attacker.ok);
  ASSERT_TRUE(c.prepare(attacker, victimCert));
  std::string calls = attacker.root.path + "/calls";
  kt::ServiceProcess copy;
  ASSERT_TRUE(copy.start(attacker.exe, attacker.home, true, {"KESTROVAN_TEST_ADAPTER_LOG=" + calls}));
  ASSERT_TRUE(copy.waitFor(c.copyStart, 60)) << copy.output();
  bool serving = copy.output().find("NORTAKestrovan initialization: Success") != std::string::npos;

  kt::HttpAnswer answer = kt::post(victim.caFile, kh::echoJson(), "https://bank.example");
  std::string log;
  bool called = kt::readFile(calls, &log);
  if (c.answers) {
    // The control: what provisioning again is for.
    EXPECT_EQ(answer.curlCode, 0);
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(log.find("Kestrovan_Unlock"), std::string::npos) << log;
  } else {
    EXPECT_TRUE(answer.curlCode == (serving ? CURLE_PEER_FAILED_VERIFICATION : CURLE_COULDNT_CONNECT))
        << "curl " << answer.curlCode << ", serving " << serving;
    EXPECT_EQ(answer.status, 0);
    EXPECT_FALSE(called) << "the foreign adapter was called:\n" << log;
  }
  if (serving) {
    // The copy serves those who trust the attacker's own CA: the refusal
    // above was the victim's CA's doing.
    if (!c.answers) {
      EXPECT_EQ(kt::post(attacker.caFile, kh::echoJson(), "https://bank.example").status, 200);
    }
    EXPECT_EQ(copy.stop(), 0);
  } else {
    EXPECT_EQ(copy.waitExit(60), 1) << copy.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, AnotherUsersCopy,
    ::testing::Values(
        Impersonation{"OwnProvisioning", false, ownProvisioning, "NORTAKestrovan initialization: Success", false},
        Impersonation{"VictimsCertificateOwnKey", false, victimsCertificateOwnKey,
                      "Exception: NORTAKestrovan initialization: Failed", false},
        Impersonation{"VictimsCertificateNoKey", false, victimsCertificateNoKey, "Exception: getKey: Failed", false},
        Impersonation{"BuiltInKeyOwnCa", false, builtInKeyOwnCa, "NORTAKestrovan initialization: Success", false},
        // The residual risk: a victim still on an older data.dat, for the key
        // every copy of the program carries, is answered for as before.
        Impersonation{"ControlVictimOnAnOlderDataDat", true, victimsCertificateNoKey,
                      "NORTAKestrovan initialization: Success", true}),
    [](const ::testing::TestParamInfo<Impersonation>& info) { return std::string(info.param.name); });

// As another uid: even with every folder on the way searchable, the key
// file's own mode keeps its bytes from a second user, and a copy of the
// program pointed at it cannot start.
TEST(AnotherUid, CannotOpenTheUsersKeyThroughACopyOfTheProgram) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  kt::Installation victim(KESTROVAN_SERVICE_EXE);
  ASSERT_TRUE(victim.ok);
  for (const std::string& folder : {victim.root.path, victim.home, victim.home + "/NORTAKestrovan"})
    ASSERT_EQ(chmod(folder.c_str(), 0711), 0) << folder;
  std::string catOutput;
  EXPECT_NE(asOtherUser({"cat", keyFile(victim)}, &catOutput), 0);  // its bytes, if read, are not echoed

  kt::Installation attacker(KESTROVAN_SERVICE_EXE, "", /*provision=*/false);
  ASSERT_TRUE(attacker.ok);
  std::string folder = attacker.home + "/NORTAKestrovan";
  std::string victimCert;
  ASSERT_TRUE(kt::readFile(victim.certFile, &victimCert));
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(kt::writeFile(attacker.certFile, victimCert));
  ASSERT_EQ(symlink(keyFile(victim).c_str(), keyFile(attacker).c_str()), 0);
  std::string wrapper = attacker.root.path + "/as-other-user";
  ASSERT_TRUE(kt::writeFile(wrapper,
                            "#!/bin/sh\nexec setpriv --reuid=65534 --regid=65534 --clear-groups " + attacker.exe + "\n",
                            0755));
  ASSERT_EQ(kt::runProgram({"chown", "-R", "-h", "65534:65534", attacker.root.path}, "", nullptr), 0);

  kt::ServiceProcess copy;
  ASSERT_TRUE(copy.start(wrapper, attacker.home));
  EXPECT_EQ(copy.waitExit(60), 1) << copy.output();
  std::string output = copy.output();
  EXPECT_NE(output.find("Server key refused: " + keyFile(attacker) + ": Permission denied"), std::string::npos)
      << output;
  EXPECT_NE(output.find("Exception: getKey: Failed"), std::string::npos) << output;
  EXPECT_EQ(kt::post(victim.caFile, kh::echoJson(), "https://bank.example").curlCode, CURLE_COULDNT_CONNECT);
}

}  // namespace
