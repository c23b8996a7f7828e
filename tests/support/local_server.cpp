#include "support/local_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace kelvo_test {

namespace {

// A self-signed P-256 certificate for 127.0.0.1, valid for a day.
void make_certificate(EVP_PKEY** key_out, X509** cert_out) {
  // Both the key and an empty certificate must exist before anything is set; if either is missing,
  // an exception ends the constructor.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a test key");
  // The value 2 means X.509 version 3, which the extensions added below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts a minute in the past, so a client clock slightly behind still accepts it, and
  // ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  // Issuer and subject are the same name, so the certificate is self-signed.
  X509_set_issuer_name(cert, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate acts as its own issuer when the extensions are built.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signed with its own key; the caller then owns both objects and must free them.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test certificate");
  *key_out = key;
  *cert_out = cert;
}

}  // namespace

LocalServer::LocalServer(Kind kind) : kind_(kind) {
  if (kind_ == Kind::Http) {
    server_ = std::make_unique<httplib::Server>();
  } else {
    // mkdtemp replaces the XXXXXX, giving each HTTPS server a folder of its own for ca.pem.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-cert-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    make_certificate(&key, &cert);
    ca_file_ = folder_ / "ca.pem";
    std::FILE* file = std::fopen(ca_file_.c_str(), "w");
    PEM_write_X509(file, cert);
    std::fclose(file);
    server_ = std::make_unique<httplib::SSLServer>(cert, key);  // takes its own references
    // The server holds its own references, so these local ones are dropped here.
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // This runs before any route for every request, so requests() also lists paths served by custom
  // handlers or answered 404; Unhandled lets routing carry on.
  server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

LocalServer::~LocalServer() {
  // Raised first, so that handlers polling stopping() give up and the join below can finish.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  // folder_ stays empty for the HTTP kind.
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

void LocalServer::start() {
  // The table is looked up when each request arrives, so serve() and remove() take effect on the
  // next request; an unknown path gets 404 with no body.
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(request.path);
    if (it == files_.end()) {
      response.status = 404;
      return;
    }
    // octet-stream: the server compresses text types by itself
    response.set_content(it->second, "application/octet-stream");
  });
  // A negative port means no port could be bound.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ < 0) throw std::runtime_error("cannot bind a test port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the loop runs, so a prompt destructor would wait forever.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LocalServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(body);
}

void LocalServer::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

std::string LocalServer::origin() const {
  return std::string(kind_ == Kind::Http ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

// Returns a copy taken under the lock, so the caller can read it while handlers keep appending.
std::vector<std::string> LocalServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace kelvo_test
