// The tls section: its files are read and checked at load, a broken file fails the load naming
// the key, and a reload with a broken file keeps the running configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/format.h"
#include "config/config.h"
#include "config/tls_files.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace {

class TlsConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeTestCerts(dir_.path()));
    std::ofstream(dir_ / "garbage.pem") << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n";
    std::ofstream(dir_ / "empty.pem") << "";
  }

  // Loads a file whose tls section is `tls` (a JSON object's members).
  Status Load(const std::string& tls) {
    std::string path = dir_ / "cfg.json";
    std::ofstream(path, std::ios::trunc)
        << R"({"package": {"frequency": 5}, "log": {"logdir": ")" << dir_ / "log"
        << R"(", "logprefix": "agent"}, "tls": {)" << tls << "}}";
    return TryLoadConfig(path, false);
  }
  std::string F(const std::string& name) { return dir_ / name; }
  std::string Files(const std::string& ca, const std::string& cert, const std::string& key) {
    return Sprintf(R"("enabled": true, "ca_file": "%s", "cert_file": "%s", "key_file": "%s")",
                   ca.empty() ? "" : F(ca), cert.empty() ? "" : F(cert), key.empty() ? "" : F(key));
  }

  TempDir dir_;
};

TEST_F(TlsConfigTest, GoodFilesAreLoadedAndTheDumpShowsPathsOnly) {
  ASSERT_TRUE(Load(Files("ca.pem", "client.pem", "client.key") + R"(, "server_name": "upstream.test")"));
  auto c = Config();
  EXPECT_TRUE(c->tls.enabled);
  EXPECT_EQ(c->tls.server_name, "upstream.test");
  EXPECT_NE(c->tls.ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(c->tls.cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(c->tls.key_pem.find("PRIVATE KEY"), std::string::npos);
  std::string dump = ConfigToJson(*c);
  EXPECT_NE(dump.find(R"("tls":{"enabled":true,"ca_file":")" + F("ca.pem")), std::string::npos) << dump;
  EXPECT_EQ(dump.find("PRIVATE KEY"), std::string::npos);
  // No tls section: plain text, the system's roots, no client certificate.
  ASSERT_TRUE(Load(""));
  EXPECT_FALSE(Config()->tls.enabled);
  EXPECT_NE(ConfigToJson(*Config()).find(R"("tls":{"enabled":false,"ca_file":"")"), std::string::npos);
}

TEST_F(TlsConfigTest, BrokenFilesFailTheLoadNamingTheKey) {
  ::chmod(F("other-name.key").c_str(), 0640);
  ::chmod(F("rogue.key").c_str(), 0604);
  struct Case {
    std::string tls;
    std::string want;
  } cases[] = {
      {Files("nope.pem", "", ""), "tls.ca_file"},
      {Files("garbage.pem", "", ""), "tls.ca_file"},
      {Files("empty.pem", "", ""), "tls.ca_file"},
      {Files("ca.key", "", ""), "tls.ca_file"},
      {Files("ca.pem", "client.pem", ""), "tls.key_file: empty while tls.cert_file is set"},
      {Files("ca.pem", "", "client.key"), "tls.cert_file: empty while tls.key_file is set"},
      {Files("ca.pem", "nope.pem", "client.key"), "tls.cert_file"},
      {Files("ca.pem", "client.key", "client.key"), "tls.cert_file"},
      {Files("ca.pem", "client.pem", "nope.key"), "tls.key_file"},
      {Files("ca.pem", "client.pem", "client.pem"), "tls.key_file"},
      {Files("ca.pem", "client.pem", "server.key"), "does not match the certificate of tls.cert_file"},
      {Files("ca.pem", "other-name.pem", "other-name.key"), "tls.key_file " + F("other-name.key") + ": readable by group or others (mode 640)"},
      {Files("ca.pem", "rogue.pem", "rogue.key"), "readable by group or others (mode 604)"},
      // Checked whenever set, also with TLS off (plugin downloads trust tls.ca_file).
      {R"("enabled": false, "ca_file": ")" + F("garbage.pem") + "\"", "tls.ca_file"},
  };
  for (const auto& c : cases) {
    auto s = Load(c.tls);
    ASSERT_FALSE(s.ok()) << c.tls;
    EXPECT_NE(s.error().text.find("parse config file"), std::string::npos) << s.error().text;
    EXPECT_NE(s.error().text.find(c.want), std::string::npos) << c.tls << "\n" << s.error().text;
  }
}

TEST_F(TlsConfigTest, EncryptedKeyFailsWithoutPrompting) {
  std::string cmd = "openssl pkey -in '" + F("client.key") + "' -aes128 -passout pass:secret -out '" +
                    F("enc.key") + "' 2>/dev/null && chmod 600 '" + F("enc.key") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto s = Load(Files("ca.pem", "client.pem", "enc.key"));
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("tls.key_file " + F("enc.key") + ": no unencrypted PEM private key"),
            std::string::npos) << s.error().text;
}

TEST_F(TlsConfigTest, ReloadKeepsTheRunningFilesAndNewFilesMakeANewGeneration) {
  ASSERT_TRUE(Load(Files("ca.pem", "client.pem", "client.key")));
  auto first = Config();
  // The same settings again: connections made under them stay usable.
  ASSERT_TRUE(ReloadConfig());
  EXPECT_EQ(Config()->tls.generation, first->tls.generation);
  EXPECT_NE(Config()->tls.generation, 0u);
  auto running = Config();

  // A broken key on reload: the running record, files and generation stay.
  std::ofstream(F("client.key"), std::ios::trunc) << "broken";
  auto s = ReloadConfig();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("tls.key_file"), std::string::npos);
  EXPECT_EQ(Config(), running);

  // Other roots in the same file name: a new generation, the new contents.
  ASSERT_TRUE(Load(Files("rogue-ca.pem", "", "")));
  auto second = Config();
  EXPECT_NE(second->tls.generation, first->tls.generation);
  EXPECT_NE(second->tls.ca_pem, first->tls.ca_pem);
  // Turning TLS off is a change too.
  ASSERT_TRUE(Load(R"("enabled": false, "ca_file": ")" + F("rogue-ca.pem") + "\""));
  EXPECT_NE(Config()->tls.generation, second->tls.generation);
}

}  // namespace
