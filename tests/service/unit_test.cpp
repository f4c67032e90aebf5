// SPDX-License-Identifier: Apache-2.0
// unit_test.cpp -- pieces of the service in-process: the certificate file
// reader, the sealed key and its opening key, the user's key file reader,
// the public key of a certificate or key text, the accept policy, the
// listener's address check and the wiping of answer bodies.
#include <algorithm>
#include <arpa/inet.h>
#include <memory>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include "certify.h"
#include "common/loopback.h"
#include "common/trace_capture.h"
#include "harness.h"
#include "service/key_file.h"
#include "service/key_material.h"
#include "service/response.h"
#include "service/service.h"
#include "support/text.h"

namespace {

struct ReadCase {
  const char* name;
  std::string content;
  std::string expected;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
  *out << c.name;
}

class CertificateFile : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CertificateFile, IsReadWithoutCarriageReturns) {
  kt::TempFolder folder;
  std::string path = folder.path + "/data.dat";
  ASSERT_TRUE(kt::writeFile(path, GetParam().content));
  std::string out = "kept:";
  EXPECT_EQ(KestrovanReadFile(path.c_str(), out), 0);
  EXPECT_EQ(out, "kept:" + GetParam().expected);
  std::optional<std::string> cert = KestrovanParseCert(path.c_str());
  ASSERT_TRUE(cert.has_value());
  EXPECT_EQ(*cert, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Contents, CertificateFile,
                         ::testing::Values(ReadCase{"Empty", "", ""},
                                           ReadCase{"LineFeeds", "a\nb\n", "a\nb\n"},
                                           ReadCase{"CrLf", "a\r\nb\r\n", "a\nb\n"},
                                           ReadCase{"LoneCarriageReturns", "\ra\rb\r\r", "ab"},
                                           ReadCase{"NoLineEnd", "abc", "abc"},
                                           ReadCase{"Binary", std::string("a\0b\r\n", 5), std::string("a\0b\n", 4)}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(CertificateFile, MissingFileIsNoCertificate) {
  std::string out;
  EXPECT_EQ(KestrovanReadFile("/nonexistent/NORTAKestrovan/data.dat", out), -1);
  EXPECT_EQ(KestrovanReadFile(nullptr, out), -1);
  EXPECT_FALSE(KestrovanParseCert("/nonexistent/NORTAKestrovan/data.dat").has_value());
}

TEST(ServerKey, OpeningKeyIsRebuiltAsHexText) {
  char* hex = KestrovanKeyGuard_openingKey();
  ASSERT_NE(hex, nullptr);
  ASSERT_EQ(strlen(hex), 64u);
  EXPECT_EQ(strspn(hex, "0123456789abcdef"), 64u);
  char* again = KestrovanKeyGuard_openingKey();
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(hex, again);
  // The key is not stored in one piece: no 8 bytes of it appear in the table.
  unsigned char bytes[32];
  for (int i = 0; i < 32; i++)
    bytes[i] = (unsigned char)std::stoi(std::string(hex + 2 * i, 2), nullptr, 16);
  const unsigned char* table = KestrovanKeyMaterial_table;
  for (size_t at = 0; at + 8 <= KESTROVAN_KEY_TABLE_SIZE; at++)
    for (size_t from = 0; from + 8 <= 32; from++)
      EXPECT_NE(memcmp(table + at, bytes + from, 8), 0);
  freeSecret(hex);
  freeSecret(again);
}

// The opened key is the private half of the built public key.
TEST(ServerKey, OpensToThePrivateKeyOfTheBuiltPublicKey) {
  char* key = KestrovanKey_openBuiltIn();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(strncmp(key, "-----BEGIN PRIVATE KEY-----\n", 28), 0);
  gnutls_global_init();
  gnutls_privkey_t privateKey = nullptr;
  gnutls_pubkey_t derived = nullptr;
  gnutls_pubkey_t built = nullptr;
  gnutls_datum_t keyText = {(unsigned char*)key, (unsigned)strlen(key)};
  gnutls_datum_t builtText = {(unsigned char*)KestrovanKeyMaterial_publicKey,
                              (unsigned)strlen(KestrovanKeyMaterial_publicKey)};
  ASSERT_GE(gnutls_privkey_init(&privateKey), 0);
  ASSERT_GE(gnutls_privkey_import_x509_raw(privateKey, &keyText, GNUTLS_X509_FMT_PEM, nullptr, 0), 0);
  ASSERT_GE(gnutls_pubkey_init(&derived), 0);
  ASSERT_GE(gnutls_pubkey_import_privkey(derived, privateKey, 0, 0), 0);
  ASSERT_GE(gnutls_pubkey_init(&built), 0);
  ASSERT_GE(gnutls_pubkey_import(built, &builtText, GNUTLS_X509_FMT_PEM), 0);
  gnutls_datum_t a = {nullptr, 0};
  gnutls_datum_t b = {nullptr, 0};
  ASSERT_GE(gnutls_pubkey_export2(derived, GNUTLS_X509_FMT_DER, &a), 0);
  ASSERT_GE(gnutls_pubkey_export2(built, GNUTLS_X509_FMT_DER, &b), 0);
  EXPECT_EQ(std::string((char*)a.data, a.size), std::string((char*)b.data, b.size));
  unsigned bits = 0;
  EXPECT_EQ(gnutls_privkey_get_pk_algorithm(privateKey, &bits), GNUTLS_PK_ECDSA);
  gnutls_free(a.data);
  gnutls_free(b.data);
  gnutls_pubkey_deinit(built);
  gnutls_pubkey_deinit(derived);
  gnutls_privkey_deinit(privateKey);
  gnutls_global_deinit();
  freeKey(key);
}

// What else may stand where the key file is expected: each refused with a
// reason naming it, at once (a FIFO never waits for a writer).
struct KeyFileCase {
  const char* name;
  bool (*make)(const std::string& path);
  const char* reason;  // follows the path
};

void PrintTo(const KeyFileCase& c, std::ostream* out) {
  *out << c.name;
}

class KeyFile : public ::testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFile, IsRefusedWithTheReason) {
  kt::TempFolder folder;
  ASSERT_EQ(chmod(folder.path.c_str(), 0700), 0);
  std::string path = folder.path + "/key.pem";
  ASSERT_TRUE(GetParam().make(path));
  char reason[1024];
  memset(reason, 'x', sizeof(reason));
  char* key = KestrovanKeyFile_read(path.c_str(), reason, sizeof(reason));
  EXPECT_EQ(key, nullptr);
  freeSecret(key);
  EXPECT_EQ(std::string(reason), path + GetParam().reason);
}

bool makeFifo(const std::string& path) {
  return mkfifo(path.c_str(), 0600) == 0;
}
bool makeFolder(const std::string& path) {
  return mkdir(path.c_str(), 0700) == 0;
}
bool makeEmpty(const std::string& path) {
  return kt::writeFile(path, "");
}
bool makeHuge(const std::string& path) {
  return kt::writeFile(path, std::string(KESTROVAN_KEY_FILE_LONGEST + 1, 'k'));
}
bool makeWithNul(const std::string& path) {
  return kt::writeFile(path, std::string("-----BEGIN PRIVATE KEY-----\0", 28));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KeyFile,
    ::testing::Values(KeyFileCase{"Fifo", makeFifo, " is not a regular file"},
                      KeyFileCase{"Folder", makeFolder, " is not a regular file"},
                      KeyFileCase{"Empty", makeEmpty, " is empty or too large for a key file"},
                      KeyFileCase{"TooLarge", makeHuge, " is empty or too large for a key file"},
                      KeyFileCase{"NulInside", makeWithNul, " could not be read whole, or holds no text"}),
    [](const ::testing::TestParamInfo<KeyFileCase>& info) { return std::string(info.param.name); });

// A key file as provisioning writes it is read back whole; null arguments
// are refused without touching anything.
TEST(KeyFile, ReadsAPrivateFileWholeAndRefusesNulls) {
  kt::TempFolder folder;
  ASSERT_EQ(chmod(folder.path.c_str(), 0700), 0);
  std::string path = folder.path + "/key.pem";
  std::string text = "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n";
  ASSERT_TRUE(kt::writeFile(path, text, 0600));
  char reason[256];
  char* key = KestrovanKeyFile_read(path.c_str(), reason, sizeof(reason));
  ASSERT_NE(key, nullptr) << reason;
  EXPECT_EQ(std::string(key), text);
  EXPECT_STREQ(reason, "");
  freeSecret(key);
  EXPECT_EQ(KestrovanKeyFile_read(nullptr, reason, sizeof(reason)), nullptr);
  EXPECT_STREQ(reason, "no key file named");
  EXPECT_EQ(KestrovanKeyFile_read(path.c_str(), nullptr, 0), nullptr);
}

// Which key a text is about: a private key's (whatever else the text
// holds), a certificate's (the first of a chain), a public key's; nothing
// for anything else.
TEST(KeyFile, PublicKeyOfEachKindOfText) {
  gnutls_global_init();
  std::string pem;
  gnutls_x509_privkey_t made = nullptr;
  gnutls_datum_t out = {nullptr, 0};
  ASSERT_GE(gnutls_x509_privkey_init(&made), 0);
  ASSERT_GE(gnutls_x509_privkey_generate(made, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
            0);
  ASSERT_GE(gnutls_x509_privkey_export2_pkcs8(made, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out), 0);
  pem.assign((const char*)out.data, out.size);
  gnutls_free(out.data);
  gnutls_x509_privkey_deinit(made);
  std::string want = kt::publicKeyOf(pem);
  ASSERT_FALSE(want.empty());
  std::string ca;
  std::string cert = kt::certificateFor(pem, 30, &ca);
  std::string chain = cert + ca;
  std::string other = kt::publicKeyOf(KestrovanKeyMaterial_publicKey);
  struct {
    std::string text;
    std::string expected;
  } cases[] = {{pem, want},
               {ca + pem, want},
               {cert, want},
               {chain, want},
               {std::string(KestrovanKeyMaterial_publicKey), other},
               {ca, kt::publicKeyOf(ca)},
               {"garbage", ""},
               {cert.substr(0, cert.size() / 2), ""},
               {ca + pem.substr(0, pem.size() / 2), ""}};
  for (const auto& c : cases) {
    std::string der = "stale";
    bool found = KestrovanKeyFile_publicKey(c.text.c_str(), c.text.size(), &der);
    EXPECT_EQ(found, !c.expected.empty()) << c.text;
    if (found) {
      EXPECT_EQ(der, c.expected) << c.text;
    }
  }
  EXPECT_NE(kt::publicKeyOf(ca), want);
  std::string der;
  EXPECT_FALSE(KestrovanKeyFile_publicKey(nullptr, 5, &der));
  EXPECT_FALSE(KestrovanKeyFile_publicKey(pem.c_str(), 0, &der));
  gnutls_global_deinit();
}

// The address rule comes first: anything but 127.0.0.1 (IPv4) and ::1
// (IPv6) is refused with "Illegal connection ip: ". A loopback address then
// goes to the check of who owns the client's socket; these peers have no
// connection at all, so that check refuses them.
struct PeerCase {
  const char* name;
  int family;
  const char* address;
  unsigned short port;
  const char* refusal;  // the warning line's label
};

void PrintTo(const PeerCase& c, std::ostream* out) {
  *out << c.name;
}

class AcceptPolicy : public ::testing::TestWithParam<PeerCase> {};

const char* const kIllegal = "Illegal connection ip: ";
const char* const kUnknown = "Connection refused, owner unknown: ";

TEST_P(AcceptPolicy, RefusesWithTheRightLine) {
  const PeerCase& c = GetParam();
  kl::Socket listener;
  ASSERT_TRUE(kl::bindLoopback(&listener, c.family == AF_INET6));
  KestrovanListenerPeers* peers = KestrovanPeers_new(listener.sa());
  ASSERT_NE(peers, nullptr);
  sockaddr_storage peer{};
  socklen_t length;
  if (c.family == AF_INET) {
    sockaddr_in* v4 = (sockaddr_in*)&peer;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(c.port);
    ASSERT_EQ(inet_pton(AF_INET, c.address, &v4->sin_addr), 1);
    length = sizeof(sockaddr_in);
  } else {
    sockaddr_in6* v6 = (sockaddr_in6*)&peer;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(c.port);
    ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
    length = sizeof(sockaddr_in6);
  }
  testing::internal::CaptureStdout();
  EXPECT_FALSE(KestrovanListener_checkPeer(peers, (const sockaddr*)&peer, length));
  std::string trace = captured();
  EXPECT_NE(trace.find(c.refusal), std::string::npos) << trace;
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;
  KestrovanPeers_free(peers);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, AcceptPolicy,
    ::testing::Values(PeerCase{"Loopback", AF_INET, "127.0.0.1", 40000, kUnknown},
                      PeerCase{"LoopbackPortZero", AF_INET, "127.0.0.1", 0, kUnknown},
                      PeerCase{"OtherLoopback", AF_INET, "127.0.0.2", 40000, kIllegal},
                      PeerCase{"LoopbackNetwork", AF_INET, "127.1.0.1", 40000, kIllegal},
                      PeerCase{"Lan", AF_INET, "192.168.1.10", 40000, kIllegal},
                      PeerCase{"Any", AF_INET, "0.0.0.0", 40000, kIllegal},
                      PeerCase{"Ipv6Loopback", AF_INET6, "::1", 40000, kUnknown},
                      PeerCase{"Ipv6Mapped", AF_INET6, "::ffff:127.0.0.1", 40000, kIllegal},
                      PeerCase{"Ipv6LinkLocal", AF_INET6, "fe80::1", 40000, kIllegal},
                      PeerCase{"Ipv6Any", AF_INET6, "::", 40000, kIllegal}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

TEST(AcceptPolicy, RefusesAShortAddress) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(apc(nullptr, (const sockaddr*)&peer, 4), MHD_NO);
  EXPECT_EQ(apc(nullptr, nullptr, 0), MHD_NO);
  // A loopback peer with no listener to check it against.
  EXPECT_EQ(apc(nullptr, (const sockaddr*)&peer, sizeof(peer)), MHD_NO);
  EXPECT_FALSE(KestrovanListener_checkPeer(nullptr, (const sockaddr*)&peer, sizeof(peer)));
}

// A real connection: this process's own is admitted on either family; one
// made by another user is refused with a line naming that user.
struct OwnerCase {
  const char* name;
  kl::ClientKind kind;
  bool foreign;
};

void PrintTo(const OwnerCase& c, std::ostream* out) {
  *out << c.name;
}

class AcceptPolicyOwner : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(AcceptPolicyOwner, AdmitsOnlyThisUsersPrograms) {
  const OwnerCase& c = GetParam();
  if (c.foreign && geteuid() != 0)
    GTEST_SKIP() << "needs root to act as another user";
  kl::Socket listener;
  ASSERT_TRUE(kl::bindLoopback(&listener, c.kind == kl::kIpv6));
  KestrovanListenerPeers* peers = KestrovanPeers_new(listener.sa());
  ASSERT_NE(peers, nullptr);
  kl::Socket own;
  std::unique_ptr<kl::ForeignClient> foreign;
  if (c.foreign) {
    foreign = std::make_unique<kl::ForeignClient>(listener, c.kind);
    ASSERT_TRUE(foreign->connected);
  } else {
    own.fd = kl::connectClient(listener, c.kind);
    ASSERT_GE(own.fd, 0);
  }
  kl::Socket accepted;
  sockaddr_storage from{};
  socklen_t fromLength = 0;
  ASSERT_TRUE(kl::acceptOne(listener, &accepted, &from, &fromLength));
  testing::internal::CaptureStdout();
  EXPECT_EQ(KestrovanListener_checkPeer(peers, (const sockaddr*)&from, fromLength), !c.foreign);
  std::string trace = captured();
  if (c.foreign) {
    EXPECT_NE(trace.find("Connection of another user refused: uid 65534 from "), std::string::npos) << trace;
  } else {
    EXPECT_EQ(trace, "");
  }
  KestrovanPeers_free(peers);
}

INSTANTIATE_TEST_SUITE_P(Owners, AcceptPolicyOwner,
                         ::testing::Values(OwnerCase{"Ipv4", kl::kIpv4, false}, OwnerCase{"Ipv6", kl::kIpv6, false},
                                           OwnerCase{"Ipv4OtherUser", kl::kIpv4, true},
                                           OwnerCase{"Ipv6OtherUser", kl::kIpv6, true}),
                         [](const ::testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

TEST(StartDaemon, RefusesAnUnknownAddressFamily) {
  sockaddr address{};
  address.sa_family = AF_UNIX;
  EXPECT_EQ(StartDaemon(KESTROVAN_LISTENER_FLAGS_IPV4, &address, "", "", "NORMAL"), nullptr);
  EXPECT_EQ(StartDaemon(KESTROVAN_LISTENER_FLAGS_IPV4, nullptr, "", "", "NORMAL"), nullptr);
}

// libmicrohttpd sends the answer from our own block, keeps it as long as it
// holds the response, and it is wiped before it is freed.
struct WipedBlock {
  const char* block;
  size_t length;
  bool zero;
};
std::vector<WipedBlock> wipedBlocks;

void recordWiped(const char* block, size_t length) {
  bool zero = true;
  for (size_t i = 0; i < length; i++)
    zero = zero && block[i] == 0;
  wipedBlocks.push_back(WipedBlock{block, length, zero});
}

TEST(AnswerBody, IsSentFromOurBlockWhichIsWipedWhenTheResponseIsDropped) {
  wipedBlocks.clear();
  KestrovanResponse_wipedHook = recordWiped;
  const std::string answer = R"({"result": "c2VjcmV0IHZhbHVl"})";
  char* text = strdup(answer.c_str());
  ASSERT_NE(text, nullptr);
  const char* block = text;
  struct MHD_Response* response = KestrovanResponse_fromSecretText(text);
  ASSERT_NE(response, nullptr);
  EXPECT_TRUE(wipedBlocks.empty()) << "the block was released while the response still needs it";
  // A queued response is held the same way; the last holder drops it.
  MHD_destroy_response(response);
  KestrovanResponse_wipedHook = nullptr;
  ASSERT_EQ(wipedBlocks.size(), 1u);
  EXPECT_EQ(wipedBlocks[0].block, block);
  EXPECT_EQ(wipedBlocks[0].length, answer.size());
  EXPECT_TRUE(wipedBlocks[0].zero);
}

}  // namespace
