// The HTTP client against a TLS server on loopback made here, with its
// certificates made at test time (valid from a day ago, so no clock and no
// expiry date matters): a server whose certificate chains to a CA the client
// was not told to trust, and one whose certificate names another host, are
// both refused at the TLS step, and nothing of the request reaches them; the
// same server with the right CA and name answers (so the refusals are the
// checks, not a broken server).
#include "lineest/os/http_client.h"

#include <gtest/gtest.h>

#ifdef TEQO_TEST_HAVE_OPENSSL
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#endif

namespace lineest {
namespace {

#ifdef TEQO_TEST_HAVE_OPENSSL

using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr long kValidSince_s = -86400;            // a day ago
constexpr long kValidFor_s = 30L * 86400;         // a month from now
constexpr int kServerWait_s = 10;                 // a server that hears nothing gives up

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key new_key() { return Key(EVP_EC_gen("P-256")); }

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for cn (a CA when dns is empty), signed by issuer (itself when null).
Cert make_cert(EVP_PKEY* key, const char* cn, const char* dns, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), kValidSince_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidFor_s);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  const bool ca = *dns == '\0';
  bool ok = add_ext(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) {
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_ext(cert.get(), signer, NID_subject_alt_name, (std::string("DNS:") + dns).c_str()) &&
         add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  if (!ok || X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool write_pem(const std::string& path, X509* cert) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  return ok;
}

// One TLS server on 127.0.0.1 with the given certificate. It answers one
// request with 200 and records whether a request reached it.
class TlsServer {
 public:
  TlsServer(X509* cert, EVP_PKEY* key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  bool got_request() const { return got_request_; }

 private:
  void serve() {
    // A client that refuses the certificate hangs up mid-handshake: writing
    // then fails (EPIPE) instead of ending the test process with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    timeval wait{kServerWait_s, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      got_request_ = !request.empty();
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> got_request_{false};
  std::thread thread_;
};

class HttpClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_key_ = new_key();
    other_key_ = new_key();
    server_key_ = new_key();
    ca_ = make_cert(ca_key_.get(), "TQLX test CA", "", nullptr, nullptr, 1);
    other_ca_ = make_cert(other_key_.get(), "TQLX other CA", "", nullptr, nullptr, 2);
    ASSERT_TRUE(ca_ && other_ca_);
    server_ = make_cert(server_key_.get(), "lab.test", "lab.test", ca_.get(), ca_key_.get(), 3);
    ASSERT_TRUE(server_);
    ASSERT_TRUE(write_pem(ca_file_, ca_.get()));
    ASSERT_TRUE(write_pem(other_ca_file_, other_ca_.get()));
  }
  // A GET of https://host:port/ with host pinned to the server on loopback.
  HttpResult get(const TlsServer& server, const std::string& host, const std::string& ca_file) {
    HttpRequestOptions o;
    o.timeout_ms = 5000;
    o.ca_file = ca_file;
    const std::string port = std::to_string(server.port());
    o.resolve = {host + ":" + port + ":127.0.0.1"};
    return http_get("https://" + host + ":" + port + "/", o);
  }

  // Loopback only: no proxy may stand between the client and these servers.
  ScopedEnv p1_{"http_proxy", nullptr}, p2_{"https_proxy", nullptr}, p3_{"all_proxy", nullptr},
      p4_{"HTTPS_PROXY", nullptr}, p5_{"ALL_PROXY", nullptr};
  TempDir dir_;
  std::string ca_file_ = dir_.file("ca.pem");
  std::string other_ca_file_ = dir_.file("other_ca.pem");
  Key ca_key_, other_key_, server_key_;
  Cert ca_, other_ca_, server_;
};

TEST_F(HttpClientTlsTest, TheRightCaAndNameAnswer) {
  TlsServer server(server_.get(), server_key_.get());
  const HttpResult r = get(server, "lab.test", ca_file_);
  EXPECT_TRUE(r.ok) << r.error_text;
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "ok");
}

TEST_F(HttpClientTlsTest, AnUntrustedCaIsRefused) {
  for (const std::string& trusted : {other_ca_file_, std::string()}) {  // another CA; the system's store
    TlsServer server(server_.get(), server_key_.get());
    const HttpResult r = get(server, "lab.test", trusted);
    EXPECT_FALSE(r.ok) << (trusted.empty() ? "system store" : trusted);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.error_text, "tls");
    EXPECT_NE(r.error, 0u);
    EXPECT_FALSE(server.got_request()) << "the request went to an unverified server";
  }
}

TEST_F(HttpClientTlsTest, ACertificateOfAnotherHostIsRefused) {
  TlsServer server(server_.get(), server_key_.get());
  const HttpResult r = get(server, "other.test", ca_file_);  // the server's certificate names lab.test
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_text, "tls");
  EXPECT_FALSE(server.got_request()) << "the request went to a server of another name";
}

#else

TEST(HttpClientTlsTest, NeedsOpenSsl) { GTEST_SKIP() << "built without OpenSSL: no TLS server for these tests"; }

#endif

}  // namespace
}  // namespace lineest
