// The release of a job at the level of its parts: the key and signature
// readers over DER that is cut short or garbled, and the rule a locked
// station applies to a job and its image. The command line's own checks
// (openssl interoperation, the words it prints) are in tests/cli.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/ImageCheck.h"
#include "release/Job.h"
#include "release/OpenedJob.h"
#include "release/Release.h"
#include "release/Signature.h"
#include "tests/TempDir.h"

namespace zq {

namespace {

// A throwaway engineer's key (openssl genpkey, P-256), as PKCS#8 and as
// SEC1, and its public half with openssl's fingerprint of it.
const char kEngKey[] = "-----BEGIN PRIVATE KEY-----\n"
                       "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgWUjwJcXpJzrwLTj3\n"
                       "aqNqJZ5n/pcVs5g9J+TjjIY5CfChRANCAAR3lB5iRCgK4jEQ1mryL8wX6DWqhVmB\n"
                       "ujSF3y9XPAJGXnZ0XjUeqyzuRSRcgbUULQHh2rG1ONt+elo+UeURyhFK\n"
                       "-----END PRIVATE KEY-----\n";
const char kEngSec1[] = "-----BEGIN EC PRIVATE KEY-----\n"
                        "MHcCAQEEIFlI8CXF6Sc68C0492qjaiWeZ/6XFbOYPSfk44yGOQnwoAoGCCqGSM49\n"
                        "AwEHoUQDQgAEd5QeYkQoCuIxENZq8i/MF+g1qoVZgbo0hd8vVzwCRl52dF41Hqss\n"
                        "7kUkXIG1FC0B4dqxtTjbfnpaPlHlEcoRSg==\n"
                        "-----END EC PRIVATE KEY-----\n";
const char kEngPub[] = "-----BEGIN PUBLIC KEY-----\n"
                       "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEd5QeYkQoCuIxENZq8i/MF+g1qoVZ\n"
                       "gbo0hd8vVzwCRl52dF41Hqss7kUkXIG1FC0B4dqxtTjbfnpaPlHlEcoRSg==\n"
                       "-----END PUBLIC KEY-----\n";
const char kEngFingerprint[] = "a0c9bd0f849697fb72db608e327651aa42c7ec485f1ee7f2787020f91c640aae";
const char kOtherPub[] = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEL5NJM5g3NPzis2h2WVKf32MSrAgD"
                         "okkqzViMejAjGM+8m/HvE8FU54O3B+ozwpP892QcfGiDRpyTDW39TbZvvA==";

std::string Base64(const Bytes& der)
{
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < der.size(); i += 3) {
        const uint32_t n = static_cast<uint32_t>(der[i]) << 16 | (i + 1 < der.size() ? der[i + 1] << 8 : 0) |
                           (i + 2 < der.size() ? der[i + 2] : 0);
        for (size_t k = 0; k < 4; ++k)
            out += i + k <= der.size() ? abc[(n >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::string Pem(const std::string& label, const Bytes& der)
{
    return "-----BEGIN " + label + "-----\n" + Base64(der) + "\n-----END " + label + "-----\n";
}

PrivateKey EngKey()
{
    PrivateKey key;
    std::string error;
    EXPECT_TRUE(ParsePrivateKey(kEngKey, key, error)) << error;
    return key;
}

} // namespace

// The key in each of its forms reads as the same key, named as openssl
// names it; any cut of its DER, and any change to the structure around the
// point, is refused with words rather than read past its end; a signature
// cut or changed anywhere verifies no more.
TEST(Keys, AGoodKeyIsTakenAndACutOrGarbledOneRefused)
{
    const PrivateKey key = EngKey();
    PrivateKey sec1;
    PublicKey pub;
    std::string error;
    ASSERT_TRUE(ParsePrivateKey(kEngSec1, sec1, error)) << error;
    ASSERT_TRUE(ParsePublicKey(kEngPub, "eng", pub, error)) << error;
    EXPECT_EQ(pub.fingerprint, kEngFingerprint);
    EXPECT_EQ(PublicHalf(key, "eng").fingerprint, kEngFingerprint);
    EXPECT_EQ(PublicHalf(sec1, "eng").fingerprint, kEngFingerprint);
    EXPECT_EQ(sec1.d, key.d);

    for (const auto& form : {std::make_pair(std::string("PRIVATE KEY"), key.der),
                             std::make_pair(std::string("EC PRIVATE KEY"), sec1.der)})
        for (size_t cut = 0; cut < form.second.size(); ++cut) {
            PrivateKey taken;
            error.clear();
            EXPECT_FALSE(ParsePrivateKey(Pem(form.first, Bytes(form.second.begin(), form.second.begin() + cut)), taken,
                                         error))
                << form.first << " cut at " << cut;
            EXPECT_FALSE(error.empty());
        }
    for (size_t cut = 0; cut < pub.spki.size(); ++cut) {
        PublicKey taken;
        EXPECT_FALSE(ParsePublicKey(Base64(Bytes(pub.spki.begin(), pub.spki.begin() + cut)), "eng", taken, error))
            << "cut at " << cut;
    }
    const size_t pointAt = pub.spki.size() - 64;
    for (size_t i = 0; i < pub.spki.size(); ++i) {
        Bytes garbled = pub.spki;
        garbled[i] ^= 0x41;
        PublicKey taken;
        const bool read = ParsePublicKey(Base64(garbled), "eng", taken, error);
        // A changed point is another key, never this one.
        EXPECT_EQ(read, i >= pointAt) << "byte " << i;
        EXPECT_NE(taken.fingerprint, kEngFingerprint) << "byte " << i;
    }

    const std::string data = "job bytes";
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    Bytes signature, rs;
    ASSERT_TRUE(Sign(key, bytes, data.size(), signature));
    ASSERT_TRUE(Verify(pub, bytes, data.size(), signature));
    ASSERT_TRUE(DerToRs(signature, rs));
    EXPECT_EQ(RsToDer(rs), signature);
    for (size_t cut = 0; cut < signature.size(); ++cut) {
        const Bytes cutShort(signature.begin(), signature.begin() + cut);
        EXPECT_FALSE(DerToRs(cutShort, rs)) << "cut at " << cut;
        EXPECT_FALSE(Verify(pub, bytes, data.size(), cutShort)) << "cut at " << cut;
    }
    for (size_t i = 0; i < signature.size(); ++i) {
        Bytes garbled = signature;
        garbled[i] ^= 0x41;
        EXPECT_FALSE(Verify(pub, bytes, data.size(), garbled)) << "byte " << i;
    }
}

// A locked station opens a job its trusted key released, and names that
// key; the same job changed by a byte after signing, one signed by a key it
// does not trust, or a released job whose image was replaced, it refuses.
// Unlocked, it runs any job whose image is the pinned one.
TEST(Release, AReleasedJobOpensAndAChangedJobOrImageIsRefused)
{
    TempDir dir;
    const std::vector<uint8_t> image = MakeImage(65536 + 128 * 4, 4, 7);
    WriteFile(dir.file("DB.bin"), image);
    ImageSnapshot snapshot;
    DownloadFailure refused;
    ASSERT_TRUE(TakeImageSnapshot(dir.file("DB.bin"), snapshot, refused, ImageShare::SharedRead));
    const PrivateKey key = EngKey();
    TrustStore locked, elsewhere;
    locked.keys.push_back(PublicHalf(key, "eng"));
    PublicKey other;
    std::string why;
    ASSERT_TRUE(ParsePublicKey(kOtherPub, "other", other, why)) << why;
    elsewhere.keys.push_back(other);

    const std::string jobPath = dir.file("lot.zqjob");
    const std::string text = JobText("lot", "DB.bin", snapshot.sha256, 10, kEngFingerprint);
    Bytes signature;
    ASSERT_TRUE(Sign(key, reinterpret_cast<const uint8_t*>(text.data()), text.size(), signature));
    WriteFile(SignaturePath(jobPath), signature);
    const auto write = [&](const std::string& t) { WriteFile(jobPath, std::vector<uint8_t>(t.begin(), t.end())); };
    write(text);

    OpenedJob opened;
    ASSERT_TRUE(OpenJob(jobPath, locked, opened, why)) << why;
    EXPECT_EQ(opened.signedBy, kEngFingerprint);
    EXPECT_EQ(opened.releasedBy, "eng (a0c9bd0f849697fb...)");
    EXPECT_EQ(opened.image.sha256, snapshot.sha256);
    EXPECT_FALSE(OpenJob(jobPath, elsewhere, opened, why));
    EXPECT_NE(why.find("verifies against none of the 1 trusted key; it names the key " + std::string(kEngFingerprint)),
              std::string::npos)
        << why;

    std::string changed = text;
    changed.replace(changed.find("\"units\": 10"), 11, "\"units\": 99");
    write(changed);
    EXPECT_FALSE(OpenJob(jobPath, locked, opened, why));
    EXPECT_NE(why.find("it was changed after eng (" + std::string(kEngFingerprint) + ") signed it"), std::string::npos)
        << why;
    const ReleaseCheck check =
        CheckRelease(jobPath, Bytes(changed.begin(), changed.end()), kEngFingerprint, locked.keys);
    EXPECT_EQ(check.state, ReleaseState::Changed);
    EXPECT_TRUE(OpenJob(jobPath, TrustStore(), opened, why)) << why;
    EXPECT_EQ(opened.signedBy, "");

    write(text);
    WriteFile(dir.file("DB.bin"), MakeImage(65536 + 128 * 4, 4, 8));
    EXPECT_FALSE(OpenJob(jobPath, locked, opened, why));
    EXPECT_NE(why.find("the image is not the one job lot pins"), std::string::npos) << why;
}

// A store that exists but cannot be listed (here a file where its folder
// should be) locks the station, and a bare image is refused with its error;
// only a store that is not there leaves the station open. The unreadable
// folder, as a user without the rights meets it, is in tests/cli.
TEST(Release, AStoreThatCannotBeListedLocksAndAMissingOneDoesNot)
{
    TempDir dir;
    WriteFile(dir.file("trusted"), {1});
    const TrustStore store = ReadTrustStore(dir.file("trusted"));
    EXPECT_TRUE(store.Locked());
    EXPECT_EQ(store.unreadable, "cannot read " + dir.file("trusted") + ": Not a directory");
    EXPECT_NE(ImageReleaseRefusal(dir.file("DB.bin"), store).find(store.unreadable), std::string::npos);
    EXPECT_FALSE(ReadTrustStore(dir.file("none")).Locked());
}

}  // namespace zq
