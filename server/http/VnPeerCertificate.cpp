#include "server/http/VnPeerCertificate.h"

#include "platform/VnCurlOwners.h"
#include "server/http/VnTransferErrors.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>

namespace {

// OpenSSL's context of a connection keeps a reference to the record: a connection kept in curl's
// pool may outlive the transfer that opened it. A transfer that follows a redirect opens a new
// connection, and with it a new context, for the server it goes to.
struct Holder {
    std::shared_ptr<CVnPeerCertificate> record;
    std::string host;
    long port = 0;
};

// OpenSSL's free callback for the context's data: the holder was released to the context.
void FreeHolder(void*, void* holder, CRYPTO_EX_DATA*, int, long, void*)
{
    delete static_cast<Holder*>(holder);  // NOLINT(cppcoreguidelines-owning-memory)
}

int ContextIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeHolder);
    return index;
}

std::string NameText(const X509_NAME* name)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out || name == nullptr)
        return {};
    // UTF-8 as it stands, "CN=host, O=Maker": the way people read a name, most specific first.
    const unsigned long flags = (ASN1_STRFLGS_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_SEP_CPLUS_SPC |
                                XN_FLAG_DN_REV | XN_FLAG_FN_SN;
    if (X509_NAME_print_ex(out.get(), name, 0, flags) < 0)
        return {};
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

std::time_t TimeOf(const ASN1_TIME* time)
{
    std::tm parts {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return 0;
    return ::timegm(&parts);
}

std::string Fingerprint(X509* certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The server that the transfer connects to now: after a redirect, the one redirected to.
void ReadServer(CURL* easy, std::string& host, long& port)
{
    const char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr)
        return;
    const VnCurlUrlPtr parts(curl_url());
    if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url, 0) != CURLUE_OK)
        return;
    const std::optional<std::string> name = VnUrlPart(parts.get(), CURLUPART_HOST);
    const std::optional<std::string> number = VnUrlPart(parts.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!name || !number)
        return;
    host = *name;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    port = std::atol(number->c_str());
}

int OnVerify(int verdict, X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl == nullptr)
        return verdict;
    auto* holder = static_cast<Holder*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
    if (holder == nullptr)
        return verdict;
    // The certificate being verified is the server's own, at whatever depth the chain failed.
    X509* certificate = X509_STORE_CTX_get0_cert(store);
    holder->record->Record(certificate, holder->host, holder->port);
    if (verdict != 0)
        return verdict;
    const std::uint32_t error =
        VnTransferErrorFromCurl(CURLE_PEER_FAILED_VERIFICATION, X509_STORE_CTX_get_error(store));
    if (!holder->record->Accepts(certificate, holder->host, holder->port, error))
        return verdict;
    // Passed over; curl reads the result of the whole chain afterwards, which must not keep it.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

// With accepted certificates, OpenSSL checks the host name during the verification (where an
// accepted name error can be passed over) instead of curl after it.
void CheckNameInVerification(SSL_CTX* context, const std::string& host)
{
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
}

CURLcode OnSslContext(CURL* easy, void* context, void* record)
{
    auto* sslContext = static_cast<SSL_CTX*>(context);
    if (SSL_CTX_get_ex_data(sslContext, ContextIndex()) != nullptr)
        return CURLE_OK;
    // Owned by the context from here on; FreeHolder releases it with the context.
    auto holder = std::make_unique<Holder>();
    holder->record = static_cast<CVnPeerCertificate*>(record)->shared_from_this();
    ReadServer(easy, holder->host, holder->port);
    if (holder->record->ChecksNames()) {
        if (holder->host.empty())
            return CURLE_SSL_CONNECT_ERROR;  // no name to check against: never unchecked
        CheckNameInVerification(sslContext, holder->host);
    }
    if (SSL_CTX_set_ex_data(sslContext, ContextIndex(), holder.get()) != 1)
        return holder->record->ChecksNames() ? CURLE_SSL_CONNECT_ERROR : CURLE_OK;
    static_cast<void>(holder.release());  // the context owns it now (FreeHolder)
    // curl has chosen the mode already; only the callback is added.
    SSL_CTX_set_verify(sslContext, SSL_CTX_get_verify_mode(sslContext), &OnVerify);
    return CURLE_OK;
}

}  // namespace

std::shared_ptr<CVnPeerCertificate> CVnPeerCertificate::AttachTo(CURL* easy, std::vector<VnAcceptedCertificate> accepted)
{
    auto record = std::make_shared<CVnPeerCertificate>(std::move(accepted));
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, record.get());
    return record;
}

void CVnPeerCertificate::Record(X509* certificate, const std::string& host, long port)
{
    if (certificate == nullptr)
        return;
    VnCertificateFacts facts;
    facts.recorded = true;
    facts.host = host;
    facts.port = port;
    facts.fingerprint = Fingerprint(certificate);
    facts.subject = NameText(X509_get_subject_name(certificate));
    facts.issuer = NameText(X509_get_issuer_name(certificate));
    facts.notBefore = TimeOf(X509_get0_notBefore(certificate));
    facts.notAfter = TimeOf(X509_get0_notAfter(certificate));
    std::lock_guard lock(m_lock);
    m_facts = std::move(facts);
}

VnCertificateFacts CVnPeerCertificate::Facts() const
{
    std::lock_guard lock(m_lock);
    return m_facts;
}

bool CVnPeerCertificate::Accepts(X509* certificate, const std::string& host, long port, std::uint32_t error) const
{
    if (certificate == nullptr || m_accepted.empty())
        return false;
    const std::string fingerprint = Fingerprint(certificate);
    return !fingerprint.empty() &&
           std::any_of(m_accepted.begin(), m_accepted.end(), [&](const VnAcceptedCertificate& accepted) {
               return accepted.error == error && accepted.port == port && accepted.host == host &&
                      accepted.fingerprint == fingerprint;
           });
}
