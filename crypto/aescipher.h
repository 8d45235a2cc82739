#pragma once

#include <QByteArray>
#include <QObject>

#include <array>
#include <cstdint>

// AES (FIPS-197) over whole byte arrays in one of four block modes
// (SP 800-38A). One instance is configured for one key length, mode and
// padding, and used for one job.
//
// encrypt() pads before applying the mode; decrypt() returns the padded
// plaintext, so removing the padding is the caller's job. Bad arguments give
// an empty result: an initialisation vector that is not 16 bytes (modes other
// than ECB), an unknown mode, a key of the wrong length, and for decryption in
// ECB or CBC a ciphertext that is not a whole number of blocks.
class AesCipher : public QObject
{
    Q_OBJECT
public:
    enum Level { Aes128 = 0, Aes192 = 1, Aes256 = 2 };
    enum Mode { ECB = 0, CBC = 1, CFB = 2, OFB = 3 };
    enum Padding { ZeroPadding = 0, PKCS7 = 1, ISO7816 = 2 };

    static constexpr int kBlockSize = 16;

    // An unknown level behaves as AES-128 and an unknown padding as zero
    // bytes; an unknown mode makes every result empty.
    AesCipher(int level, int mode, int padding, QObject *parent = nullptr);

    QByteArray encrypt(const QByteArray &data, const QByteArray &key, const QByteArray &iv = QByteArray());
    QByteArray decrypt(const QByteArray &data, const QByteArray &key, const QByteArray &iv = QByteArray());

    int keyLength() const { return m_nk * 4; }

private:
    using Block = std::array<std::uint8_t, kBlockSize>;

    bool prepare(const QByteArray &key, const QByteArray &iv);
    QByteArray pad(const QByteArray &data) const;
    void expandKey(const QByteArray &key);
    void cipherBlock(const std::uint8_t *in, std::uint8_t *out);
    void invCipherBlock(const std::uint8_t *in, std::uint8_t *out);
    void addRoundKey(int round);

    int m_nk = 4;     // key length in 32-bit words
    int m_rounds = 10;
    int m_mode = CBC;
    int m_padding = PKCS7;
    Block m_state{};  // the block being worked on
    std::array<std::uint8_t, 16 * 15> m_roundKeys{};
};
