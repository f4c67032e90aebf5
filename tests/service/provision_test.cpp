// SPDX-License-Identifier: Apache-2.0
// provision_test.cpp -- the provisioning command: a key of the user's own
// (0600 in a 0700 folder, kept while it can be trusted, replaced when it
// cannot) and a certificate for it signed by a throw-away local CA, written
// privately, left alone when it still fits, renewed when it does not, and
// imported into NSS.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "certify.h"
#include "harness.h"
#include "service/key_material.h"

namespace {

struct Home {
  kt::TempFolder folder;
  std::string path() const { return folder.path; }
  std::string cert() const { return folder.path + "/NORTAKestrovan/data.dat"; }
  std::string ca() const { return folder.path + "/NORTAKestrovan/ca.pem"; }
  std::string key() const { return folder.path + "/NORTAKestrovan/key.pem"; }
  int provision(const std::vector<std::string>& options, std::string* output) const {
    std::vector<std::string> argv = {KESTROVAN_PROVISION_EXE};
    argv.insert(argv.end(), options.begin(), options.end());
    return kt::runProgram(argv, folder.path, output);
  }
};

std::string text(const std::string& path) {
  std::string out;
  kt::readFile(path, &out);
  return out;
}

std::string builtInPublicKey() {
  return kt::publicKeyOf(KestrovanKeyMaterial_publicKey);
}

// The key file as the service will trust it: a regular file of this user's,
// nobody else with any access, in a 0700 folder, holding a P-256 private key
// that the certificate is for (and that is not the key built into the
// program); no temporary file left beside it.
void expectPrivateKeyFor(const Home& home) {
  struct stat info;
  ASSERT_EQ(lstat(home.key().c_str(), &info), 0) << home.key();
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  ASSERT_EQ(lstat((home.path() + "/NORTAKestrovan").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_NE(lstat((home.key() + ".tmp").c_str(), &info), 0);
  std::string key = text(home.key());
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_FALSE(kt::privateScalarOf(key).empty()) << "no P-256 key";
  std::string own = kt::publicKeyOf(key);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(kt::publicKeyOf(text(home.cert())), own);
  EXPECT_NE(own, builtInPublicKey());
}

// Verifies cert against ca as GnuTLS clients do, for the name given.
unsigned verify(const std::string& certPem, const std::string& caPem, const char* hostname) {
  gnutls_x509_crt_t cert = nullptr;
  gnutls_x509_crt_t ca = nullptr;
  gnutls_x509_trust_list_t trust = nullptr;
  gnutls_datum_t certText = {(unsigned char*)certPem.data(), (unsigned)certPem.size()};
  gnutls_datum_t caText = {(unsigned char*)caPem.data(), (unsigned)caPem.size()};
  unsigned status = ~0u;
  if (gnutls_x509_crt_init(&cert) >= 0 && gnutls_x509_crt_import(cert, &certText, GNUTLS_X509_FMT_PEM) >= 0 &&
      gnutls_x509_crt_init(&ca) >= 0 && gnutls_x509_crt_import(ca, &caText, GNUTLS_X509_FMT_PEM) >= 0 &&
      gnutls_x509_trust_list_init(&trust, 0) >= 0 && gnutls_x509_trust_list_add_cas(trust, &ca, 1, 0) >= 0) {
    ca = nullptr;  // owned by the list now
    gnutls_typed_vdata_st data = {GNUTLS_DT_DNS_HOSTNAME, (unsigned char*)hostname, 0};
    gnutls_x509_trust_list_verify_crt2(trust, &cert, 1, &data, 1, 0, &status, nullptr);
  }
  if (trust != nullptr)
    gnutls_x509_trust_list_deinit(trust, 1);
  if (ca != nullptr)
    gnutls_x509_crt_deinit(ca);
  if (cert != nullptr)
    gnutls_x509_crt_deinit(cert);
  return status;
}

TEST(Provision, WritesAKeyOfTheUsersOwnAndACertificateForItSignedByALocalCa) {
  Home home;
  std::string output;
  ASSERT_EQ(home.provision({}, &output), 0) << output;
  std::string cert = text(home.cert());
  std::string ca = text(home.ca());
  ASSERT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << cert;
  ASSERT_EQ(ca.rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << ca;
  EXPECT_NE(output.find("making a key of this user's own"), std::string::npos) << output;

  // Private files in a private folder; the only private key is the user's.
  struct stat info;
  ASSERT_EQ(stat((home.path() + "/NORTAKestrovan").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(home.cert().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::vector<std::string> names;
  DIR* folder = opendir((home.path() + "/NORTAKestrovan").c_str());
  ASSERT_NE(folder, nullptr);
  while (dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.')
      names.push_back(entry->d_name);
  closedir(folder);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ca.pem", "data.dat", "key.pem"}));
  EXPECT_EQ(cert.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(ca.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(output.find("private key is destroyed"), std::string::npos) << output;
  expectPrivateKeyFor(home);

  gnutls_global_init();
  for (const char* name : {"localhost", "127.0.0.1", "::1"})
    EXPECT_EQ(verify(cert, ca, name), 0u) << name;
  EXPECT_NE(verify(cert, ca, "evil.example"), 0u);

  // Another user's provisioning makes another key.
  Home other;
  ASSERT_EQ(other.provision({}, &output), 0) << output;
  EXPECT_NE(kt::publicKeyOf(text(other.key())), kt::publicKeyOf(text(home.key())));

  // The CA can only ever vouch for the loopback names.
  gnutls_x509_crt_t caCrt = nullptr;
  gnutls_x509_name_constraints_t constraints = nullptr;
  gnutls_datum_t caText = {(unsigned char*)ca.data(), (unsigned)ca.size()};
  ASSERT_GE(gnutls_x509_crt_init(&caCrt), 0);
  ASSERT_GE(gnutls_x509_crt_import(caCrt, &caText, GNUTLS_X509_FMT_PEM), 0);
  ASSERT_GE(gnutls_x509_name_constraints_init(&constraints), 0);
  unsigned critical = 0;
  ASSERT_GE(gnutls_x509_crt_get_name_constraints(caCrt, constraints, 0, &critical), 0);
  EXPECT_EQ(critical, 1u);
  gnutls_datum_t evil = {(unsigned char*)"evil.example", 12};
  gnutls_datum_t local = {(unsigned char*)"localhost", 9};
  EXPECT_EQ(gnutls_x509_name_constraints_check(constraints, GNUTLS_SAN_DNSNAME, &evil), 0u);
  EXPECT_NE(gnutls_x509_name_constraints_check(constraints, GNUTLS_SAN_DNSNAME, &local), 0u);
  gnutls_x509_name_constraints_deinit(constraints);
  gnutls_x509_crt_deinit(caCrt);
  gnutls_global_deinit();
}

TEST(Provision, SecondRunLeavesAMatchingCertificateAloneAndForceRenewsKeyAndAll) {
  Home home;
  std::string output;
  ASSERT_EQ(home.provision({}, &output), 0) << output;
  std::string first = text(home.cert());
  std::string firstCa = text(home.ca());
  std::string firstKey = text(home.key());
  ASSERT_EQ(home.provision({}, &output), 0) << output;
  EXPECT_NE(output.find("left as it is"), std::string::npos) << output;
  EXPECT_EQ(text(home.cert()), first);
  EXPECT_EQ(text(home.ca()), firstCa);
  EXPECT_EQ(text(home.key()), firstKey);
  // CR-LF line ends (an editor on the way) still count as a match.
  std::string crlf;
  for (char c : first) {
    if (c == '\n')
      crlf += '\r';
    crlf += c;
  }
  ASSERT_TRUE(kt::writeFile(home.cert(), crlf));
  ASSERT_EQ(home.provision({}, &output), 0) << output;
  EXPECT_NE(output.find("left as it is"), std::string::npos) << output;

  // --force: a new key, a new CA and a certificate for the new key.
  ASSERT_EQ(home.provision({"--force"}, &output), 0) << output;
  EXPECT_NE(text(home.cert()), crlf);
  EXPECT_NE(text(home.ca()), firstCa);
  EXPECT_NE(kt::publicKeyOf(text(home.key())), kt::publicKeyOf(firstKey));
  expectPrivateKeyFor(home);
  gnutls_global_init();
  EXPECT_EQ(verify(text(home.cert()), text(home.ca()), "127.0.0.1"), 0u);
  gnutls_global_deinit();
}

struct RenewCase {
  const char* name;
  std::string (*make)(const Home& home);  // the certificate file's new content
  const char* reason;
};

void PrintTo(const RenewCase& c, std::ostream* out) {
  *out << c.name;
}

class ProvisionRenews : public ::testing::TestWithParam<RenewCase> {};

// The certificate is renewed; the user's key, still trusted, is kept.
TEST_P(ProvisionRenews, ACertificateThatDoesNotFit) {
  Home home;
  std::string output;
  ASSERT_EQ(home.provision({}, &output), 0) << output;
  std::string key = text(home.key());
  std::string content = GetParam().make(home);
  ASSERT_TRUE(kt::writeFile(home.cert(), content));
  ASSERT_EQ(home.provision({}, &output), 0) << output;
  EXPECT_NE(output.find(GetParam().reason), std::string::npos) << output;
  EXPECT_EQ(output.find("making a key"), std::string::npos) << output;
  std::string renewed = text(home.cert());
  EXPECT_EQ(renewed.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_NE(renewed, content);
  EXPECT_EQ(verify(renewed, text(home.ca()), "127.0.0.1"), 0u);
  EXPECT_EQ(text(home.key()), key);
  expectPrivateKeyFor(home);
}

// A valid certificate for another key: the CA file itself.
std::string otherKey(const Home& home) {
  return text(home.ca());
}
std::string empty(const Home&) {
  return "";
}
std::string garbage(const Home&) {
  return "not a certificate\n";
}
// The user's key, but valid for 10 more days only.
std::string nearExpiry(const Home& home) {
  return kt::certificateFor(text(home.key()), 10, nullptr);
}
// What an earlier installation wrote: a certificate for the built-in key.
std::string builtInKey(const Home&) {
  return kt::certificateFor(KestrovanKeyMaterial_publicKey, 397, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProvisionRenews,
    ::testing::Values(RenewCase{"OtherKey", otherKey, "for another key"},
                      RenewCase{"Empty", empty, "no readable certificate"},
                      RenewCase{"Garbage", garbage, "no readable certificate"},
                      RenewCase{"NearExpiry", nearExpiry, "expires within 30 days"},
                      RenewCase{"BuiltInKey", builtInKey, "for the key built into the program"}),
    [](const ::testing::TestParamInfo<RenewCase>& info) { return std::string(info.param.name); });

struct KeyCase {
  const char* name;
  bool (*spoil)(const std::string& key);  // false: this case cannot be set up
  const char* reason;
};

void PrintTo(const KeyCase& c, std::ostream* out) {
  *out << c.name;
}

class ProvisionReplacesKey : public ::testing::TestWithParam<KeyCase> {};

// A key file the service would refuse is no key to keep: whoever could read
// it may hold it. A new key replaces it, 0600, with a certificate for it.
TEST_P(ProvisionReplacesKey, AKeyFileThatCannotBeTrusted) {
  Home home;
  std::string output;
  ASSERT_EQ(home.provision({}, &output), 0) << output;
  std::string before = text(home.key());
  if (!GetParam().spoil(home.key()))
    GTEST_SKIP() << "needs root to give the file to another user";
  ASSERT_EQ(home.provision({}, &output), 0) << output;
  EXPECT_NE(output.find("making a key of this user's own"), std::string::npos) << output;
  EXPECT_NE(output.find(GetParam().reason), std::string::npos) << output;
  EXPECT_NE(output.find("for another key"), std::string::npos) << output;
  EXPECT_NE(kt::publicKeyOf(text(home.key())), kt::publicKeyOf(before));
  expectPrivateKeyFor(home);
}

bool readableByOthers(const std::string& key) {
  return chmod(key.c_str(), 0644) == 0;
}
bool readableByGroup(const std::string& key) {
  return chmod(key.c_str(), 0640) == 0;
}
bool ownedByAnother(const std::string& key) {
  return geteuid() == 0 && chown(key.c_str(), 65534, 65534) == 0;
}
bool noKeyInIt(const std::string& key) {
  return kt::writeFile(key, "not a key\n");
}
bool missing(const std::string& key) {
  return unlink(key.c_str()) == 0;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ProvisionReplacesKey,
    ::testing::Values(KeyCase{"ReadableByOthers", readableByOthers, "permissions 0644"},
                      KeyCase{"ReadableByGroup", readableByGroup, "permissions 0640"},
                      KeyCase{"OwnedByAnotherUser", ownedByAnother, "is owned by uid 65534"},
                      KeyCase{"NoKeyInIt", noKeyInIt, "holds no private key"},
                      KeyCase{"Missing", missing, "no key yet"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(Provision, RefusesAFolderOthersCanWrite) {
  Home home;
  std::string folder = home.path() + "/NORTAKestrovan";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  std::string output;
  EXPECT_EQ(home.provision({}, &output), 1) << output;
  EXPECT_NE(output.find("not a private folder"), std::string::npos) << output;
  struct stat info;
  EXPECT_NE(stat(home.cert().c_str(), &info), 0);
}

TEST(Provision, RefusesUnknownOptions) {
  Home home;
  std::string output;
  EXPECT_EQ(home.provision({"--frce"}, &output), 2) << output;
}

// The browsers' way to trust the service: the CA in the user's NSS database,
// once, however often provisioning runs.
TEST(Provision, ImportsTheCaIntoNssOnce) {
  std::string probe;
  if (kt::runProgram({"certutil", "-H"}, "", &probe) < 0)
    GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  Home home;
  std::string output;
  ASSERT_EQ(home.provision({"--nss"}, &output), 0) << output;
  ASSERT_EQ(home.provision({"--nss"}, &output), 0) << output;
  ASSERT_EQ(home.provision({"--nss", "--force"}, &output), 0) << output;
  std::string listing;
  std::string database = "sql:" + home.path() + "/.pki/nssdb";
  ASSERT_EQ(kt::runProgram({"certutil", "-L", "-d", database}, home.path(), &listing), 0) << listing;
  size_t count = 0;
  for (size_t at = listing.find("NORTAKestrovan local CA"); at != std::string::npos;
       at = listing.find("NORTAKestrovan local CA", at + 1))
    count++;
  EXPECT_EQ(count, 1u) << listing;
  EXPECT_NE(listing.find("C,,"), std::string::npos) << listing;
  // The one trusted is the CA that signed the current certificate.
  std::string exported;
  ASSERT_EQ(kt::runProgram({"certutil", "-L", "-d", database, "-n", "NORTAKestrovan local CA", "-a"}, home.path(),
                           &exported),
            0);
  gnutls_global_init();
  EXPECT_EQ(verify(text(home.cert()), exported, "localhost"), 0u) << exported;
  gnutls_global_deinit();
}

}  // namespace
