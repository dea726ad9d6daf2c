#include "release/Signature.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Sha256.h"

namespace zq {

namespace {

// id-ecPublicKey with prime256v1, and the BIT STRING of an uncompressed
// point: every P-256 SubjectPublicKeyInfo starts with these 27 bytes.
const uint8_t kSpkiHead[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                             0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
const Bytes kEcPublicKeyOid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Bytes kP256Oid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

const char* const kMakeKey = "make one with: openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out KEY.pem";

std::string CurveName(const Bytes& oid)
{
    struct Known {
        Bytes oid;
        const char* name;
    };
    static const Known kKnown[] = {{{0x2B, 0x81, 0x04, 0x00, 0x22}, "P-384"},
                                   {{0x2B, 0x81, 0x04, 0x00, 0x23}, "P-521"},
                                   {{0x2B, 0x81, 0x04, 0x00, 0x0A}, "secp256k1"},
                                   {{0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07}, "brainpoolP256r1"}};
    for (const Known& k : kKnown)
        if (k.oid == oid)
            return k.name;
    return "another curve";
}

// One DER element at a time, never reading past its end.
class DerReader {
public:
    DerReader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    explicit DerReader(const Bytes& b) : DerReader(b.data(), b.size()) {}
    bool AtEnd() const { return p_ == end_; }
    uint8_t PeekTag() const { return p_ < end_ ? *p_ : 0; }
    // The next element's tag and contents.
    bool Next(uint8_t tag, const uint8_t*& content, size_t& length)
    {
        if (end_ - p_ < 2 || *p_ != tag)
            return false;
        size_t len = p_[1];
        const uint8_t* q = p_ + 2;
        if (len & 0x80) {
            const size_t bytes = len & 0x7F;
            if (bytes == 0 || bytes > 3 || static_cast<size_t>(end_ - q) < bytes)
                return false;
            len = 0;
            for (size_t i = 0; i < bytes; ++i)
                len = len << 8 | *q++;
        }
        if (static_cast<size_t>(end_ - q) < len)
            return false;
        content = q;
        length = len;
        p_ = q + len;
        return true;
    }
    bool Next(uint8_t tag, Bytes& out)
    {
        const uint8_t* c = nullptr;
        size_t n = 0;
        if (!Next(tag, c, n))
            return false;
        out.assign(c, c + n);
        return true;
    }
    bool Enter(uint8_t tag, DerReader& inner)
    {
        const uint8_t* c = nullptr;
        size_t n = 0;
        if (!Next(tag, c, n))
            return false;
        inner = DerReader(c, n);
        return true;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

bool Base64(const std::string& text, Bytes& out)
{
    out.clear();
    uint32_t acc = 0;
    int bits = 0;
    bool padded = false;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            padded = true;
            continue;
        } else if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        else
            return false;
        if (padded)
            return false;
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return !out.empty();
}

// The body of the first PEM block labelled label; false if there is none.
bool PemBlock(const std::string& text, const std::string& label, Bytes& der)
{
    const std::string begin = "-----BEGIN " + label + "-----";
    const std::string end = "-----END " + label + "-----";
    const size_t b = text.find(begin);
    if (b == std::string::npos)
        return false;
    const size_t e = text.find(end, b);
    if (e == std::string::npos)
        return false;
    return Base64(text.substr(b + begin.size(), e - b - begin.size()), der);
}

bool ReadSmallFile(const std::string& path, std::string& text, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        error = path + (std::filesystem::exists(path, ec) ? ": cannot be read" : ": not found");
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

Bytes Fixed32(const Bytes& big)
{
    // An INTEGER or OCTET STRING may be one byte longer (a sign byte) or
    // shorter (leading zeros) than the field.
    size_t skip = 0;
    while (big.size() - skip > 32 && big[skip] == 0)
        ++skip;
    Bytes out(32, 0);
    if (big.size() - skip > 32)
        return Bytes();
    std::copy(big.begin() + static_cast<std::ptrdiff_t>(skip), big.end(),
              out.begin() + static_cast<std::ptrdiff_t>(32 - (big.size() - skip)));
    return out;
}

// ECPrivateKey (SEC1): version 1, d, [0] the curve, [1] the public point.
// curveKnown: PKCS#8 already named the curve outside.
bool ParseEcPrivateKey(const Bytes& der, bool curveKnown, PrivateKey& key, std::string& error)
{
    DerReader outer(der), seq(nullptr, 0);
    Bytes version, d;
    if (!outer.Enter(0x30, seq) || !seq.Next(0x02, version) || version != Bytes{1} || !seq.Next(0x04, d)) {
        error = "not an EC private key";
        return false;
    }
    bool curve = curveKnown;
    if (seq.PeekTag() == 0xA0) {
        DerReader params(nullptr, 0);
        Bytes oid;
        if (!seq.Enter(0xA0, params) || !params.Next(0x06, oid)) {
            error = "the key's curve is given by its parameters, not by name; P-256 is needed";
            return false;
        }
        if (oid != kP256Oid) {
            error = "the key is on " + CurveName(oid) + ", not P-256; " + kMakeKey;
            return false;
        }
        curve = true;
    }
    if (!curve) {
        error = "the key does not name its curve; P-256 is needed";
        return false;
    }
    Bytes bits;
    DerReader pub(nullptr, 0);
    if (seq.PeekTag() != 0xA1 || !seq.Enter(0xA1, pub) || !pub.Next(0x03, bits) || bits.size() != 66 ||
        bits[0] != 0 || bits[1] != 0x04) {
        error = "the key file holds no public point (write it with openssl pkey, which includes it)";
        return false;
    }
    key.d = Fixed32(d);
    key.point.assign(bits.begin() + 2, bits.end());
    if (key.d.size() != 32) {
        error = "not a P-256 private key";
        return false;
    }
    return true;
}

} // namespace

bool DerToRs(const Bytes& der, Bytes& rs)
{
    DerReader outer(der), seq(nullptr, 0);
    Bytes r, s;
    if (!outer.Enter(0x30, seq) || !seq.Next(0x02, r) || !seq.Next(0x02, s) || !seq.AtEnd() || !outer.AtEnd())
        return false;
    r = Fixed32(r);
    s = Fixed32(s);
    if (r.empty() || s.empty())
        return false;
    rs = r;
    rs.insert(rs.end(), s.begin(), s.end());
    return true;
}

Bytes RsToDer(const Bytes& rs)
{
    const auto integer = [](const uint8_t* p) {
        size_t skip = 0;
        while (skip < 31 && p[skip] == 0)
            ++skip;
        Bytes out = {0x02, 0};
        if (p[skip] & 0x80)
            out.push_back(0);
        out.insert(out.end(), p + skip, p + 32);
        out[1] = static_cast<uint8_t>(out.size() - 2);
        return out;
    };
    if (rs.size() != 64)
        return Bytes();
    const Bytes r = integer(rs.data()), s = integer(rs.data() + 32);
    Bytes der = {0x30, static_cast<uint8_t>(r.size() + s.size())};
    der.insert(der.end(), r.begin(), r.end());
    der.insert(der.end(), s.begin(), s.end());
    return der;
}

Bytes SpkiOfPoint(const Bytes& point)
{
    Bytes spki(sizeof kSpkiHead + point.size());
    std::copy(std::begin(kSpkiHead), std::end(kSpkiHead), spki.begin());
    std::copy(point.begin(), point.end(), spki.begin() + sizeof kSpkiHead);
    return spki;
}

bool PointOfSpki(const Bytes& spki, Bytes& point)
{
    if (spki.size() != sizeof kSpkiHead + 64 || !std::equal(std::begin(kSpkiHead), std::end(kSpkiHead), spki.begin()))
        return false;
    point.assign(spki.begin() + sizeof kSpkiHead, spki.end());
    return true;
}

bool ParsePublicKey(const std::string& text, const std::string& name, PublicKey& key, std::string& error)
{
    key = PublicKey();
    Bytes der;
    const bool pem = text.find("-----BEGIN") != std::string::npos;
    if (pem ? !PemBlock(text, "PUBLIC KEY", der) : !Base64(text, der)) {
        error = pem ? "no \"PUBLIC KEY\" block (openssl pkey -pubout writes one)"
                    : "neither PEM nor base64 DER of a public key";
        return false;
    }
    Bytes point;
    if (!PointOfSpki(der, point)) {
        DerReader outer(der), seq(nullptr, 0), alg(nullptr, 0);
        Bytes oid, curve;
        const bool ec = outer.Enter(0x30, seq) && seq.Enter(0x30, alg) && alg.Next(0x06, oid) &&
                        oid == kEcPublicKeyOid;
        if (ec && alg.Next(0x06, curve) && curve != kP256Oid)
            error = "the key is on " + CurveName(curve) + ", not P-256";
        else
            error = ec ? "not an uncompressed P-256 public key" : "not an EC public key; P-256 is needed";
        return false;
    }
    key.name = name;
    key.spki = der;
    key.fingerprint = Sha256Hex(der.data(), der.size());
    return !key.fingerprint.empty();
}

bool ReadPublicKeyFile(const std::string& path, PublicKey& key, std::string& error)
{
    std::string text;
    if (!ReadSmallFile(path, text, error))
        return false;
    if (!ParsePublicKey(text, std::filesystem::path(path).stem().string(), key, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

bool ParsePrivateKey(const std::string& text, PrivateKey& key, std::string& error)
{
    key = PrivateKey();
    Bytes der;
    if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
        text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
        error = "the key is encrypted; give an unencrypted one (openssl pkey -in KEY.pem -out PLAIN.pem), "
                "kept where only you can read it";
        return false;
    }
    if (PemBlock(text, "EC PRIVATE KEY", der)) {
        if (!ParseEcPrivateKey(der, false, key, error))
            return false;
    } else if (PemBlock(text, "PRIVATE KEY", der)) {
        // PrivateKeyInfo: version, {id-ecPublicKey, curve}, OCTET STRING of the ECPrivateKey.
        DerReader outer(der), seq(nullptr, 0), alg(nullptr, 0);
        Bytes version, oid, curve, inner;
        if (!outer.Enter(0x30, seq) || !seq.Next(0x02, version) || !seq.Enter(0x30, alg) || !alg.Next(0x06, oid)) {
            error = "not a PKCS#8 private key";
            return false;
        }
        if (oid != kEcPublicKeyOid) {
            error = "not an EC key; a P-256 key is needed; " + std::string(kMakeKey);
            return false;
        }
        if (!alg.Next(0x06, curve) || curve != kP256Oid) {
            error = "the key is on " + (curve.empty() ? std::string("a curve given by parameters") : CurveName(curve)) +
                    ", not P-256; " + kMakeKey;
            return false;
        }
        if (!seq.Next(0x04, inner) || !ParseEcPrivateKey(inner, true, key, error)) {
            if (error.empty())
                error = "not a PKCS#8 EC private key";
            return false;
        }
    } else {
        error = "no \"EC PRIVATE KEY\" or \"PRIVATE KEY\" block: not a PEM private key";
        return false;
    }
    key.der = der;
    return true;
}

bool ReadPrivateKeyFile(const std::string& path, PrivateKey& key, std::string& error)
{
    std::string text;
    if (!ReadSmallFile(path, text, error))
        return false;
    const bool ok = ParsePrivateKey(text, key, error);
    // The text held the secret; leave no copy of it behind in this heap.
    std::fill(text.begin(), text.end(), '\0');
    if (!ok)
        error = path + ": " + error;
    return ok;
}

PublicKey PublicHalf(const PrivateKey& key, const std::string& name)
{
    PublicKey pub;
    pub.name = name;
    pub.spki = SpkiOfPoint(key.point);
    pub.fingerprint = Sha256Hex(pub.spki.data(), pub.spki.size());
    return pub;
}

}  // namespace zq
