#include "server/http/VnPeerCertificate.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// OpenSSL's context of a connection keeps a reference to the record: a connection kept in curl's
// pool may outlive the transfer that opened it.
using Holder = std::shared_ptr<CVnPeerCertificate>;

void FreeHolder(void*, void* holder, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Holder*>(holder); }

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

int OnVerify(int verdict, X509_STORE_CTX* store)
{
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl != nullptr) {
        auto* holder = static_cast<Holder*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextIndex()));
        // The certificate being verified is the server's own, at whatever depth the chain failed.
        if (holder != nullptr)
            (*holder)->Record(X509_STORE_CTX_get0_cert(store));
    }
    return verdict;  // the record never changes the verdict
}

CURLcode OnSslContext(CURL*, void* context, void* record)
{
    auto* sslContext = static_cast<SSL_CTX*>(context);
    if (SSL_CTX_get_ex_data(sslContext, ContextIndex()) != nullptr)
        return CURLE_OK;
    // Owned by the context from here on; FreeHolder releases it with the context.
    auto holder = std::make_unique<Holder>(static_cast<CVnPeerCertificate*>(record)->shared_from_this());
    if (SSL_CTX_set_ex_data(sslContext, ContextIndex(), holder.get()) != 1)
        return CURLE_OK;
    holder.release();
    // curl has chosen the mode already; only the callback is added.
    SSL_CTX_set_verify(sslContext, SSL_CTX_get_verify_mode(sslContext), &OnVerify);
    return CURLE_OK;
}

}  // namespace

std::shared_ptr<CVnPeerCertificate> CVnPeerCertificate::AttachTo(CURL* easy)
{
    auto record = std::make_shared<CVnPeerCertificate>();
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, record.get());
    return record;
}

void CVnPeerCertificate::Record(X509* certificate)
{
    if (certificate == nullptr)
        return;
    VnCertificateFacts facts;
    facts.recorded = true;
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
