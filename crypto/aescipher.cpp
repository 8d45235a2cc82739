/*
 * Implements AES block encryption and decryption in plain C++ and runs them in ECB, CBC, CFB or
 * OFB over whole byte arrays. The S-box tables are computed once, on first use. Each encrypt or
 * decrypt call goes through prepare, which checks the arguments and expands the key into
 * m_roundKeys. After that, cipherBlock and invCipherBlock work on the one m_state buffer, so two
 * calls on one instance must not run at the same time. encrypt pads before the mode runs; decrypt
 * leaves the padding in place.
 */
#include "crypto/aescipher.h"

#include <cstring>

namespace {

using u8 = std::uint8_t;

// Multiplication by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr u8 xtime(u8 a)
{
    // Shifting left can carry out of bit 7, and XORing 0x1b then reduces by the modulus:
    // xtime(0x80) gives 0x00 ^ 0x1b = 0x1b.
    return u8((a << 1) ^ ((a & 0x80) ? 0x1b : 0x00));
}

constexpr u8 gmul(u8 a, u8 b)
{
    // Shift-and-add multiplication: for each set bit of b, the matching x-power multiple of a is
    // XORed in, so gmul(a, 3) is a ^ xtime(a).
    u8 p = 0;
    while (b) {
        if (b & 1)
            p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

// The S-box and its inverse, derived as the standard defines them: the
// multiplicative inverse in GF(2^8) followed by the affine transformation.
struct Tables
{
    u8 sbox[256];
    u8 invSbox[256];

    constexpr Tables() : sbox(), invSbox()
    {
        for (int i = 0; i < 256; ++i) {
            u8 inv = 0;
            // The inverse is found by trying every j; zero has none and keeps inv = 0.
            if (i != 0) {
                for (int j = 1; j < 256; ++j) {
                    if (gmul(u8(i), u8(j)) == 1) {
                        inv = u8(j);
                        break;
                    }
                }
            }
            u8 s = inv;
            u8 r = inv;
            // The four rotations of inv XORed onto it form the affine step before 0x63 is added;
            // for i = 0 this gives s = 0x63.
            for (int k = 0; k < 4; ++k) {
                r = u8((r << 1) | (r >> 7));
                s ^= r;
            }
            s ^= 0x63;
            sbox[i] = s;
            // The S-box is a permutation, so every entry of invSbox gets written exactly once.
            invSbox[s] = u8(i);
        }
    }
};

const Tables &tables()
{
    static const Tables t;
    return t;
}

void xorInto(u8 *dst, const u8 *src, int n)
{
    for (int i = 0; i < n; ++i)
        dst[i] ^= src[i];
}

} // namespace

AesCipher::AesCipher(int level, int mode, int padding, QObject *parent)
    : QObject(parent), m_mode(mode), m_padding(padding)
{
    switch (level) {
    case Aes192:
        m_nk = 6;
        m_rounds = 12;
        break;
    case Aes256:
        m_nk = 8;
        m_rounds = 14;
        break;
    default:
        m_nk = 4;
        m_rounds = 10;
        break;
    }
    // Any other padding value, out-of-range numbers included, is stored as zero padding, which
    // pad's default branch handles.
    if (m_padding != PKCS7 && m_padding != ISO7816)
        m_padding = ZeroPadding;
}

bool AesCipher::prepare(const QByteArray &key, const QByteArray &iv)
{
    // The constructor stores any mode, so an unknown mode is caught here and fails every call.
    if (m_mode < ECB || m_mode > OFB)
        return false;
    if (m_mode != ECB && iv.size() != kBlockSize)
        return false;
    // The key must be exactly 16, 24 or 32 bytes, matching m_nk of 4, 6 or 8.
    if (key.size() != keyLength())
        return false;
    expandKey(key);
    return true;
}

QByteArray AesCipher::pad(const QByteArray &data) const
{
    // n is how many bytes complete the last block, and 0 when the data is already aligned: for 20
    // bytes, 20 % 16 = 4, so n = 12.
    const int n = (kBlockSize - data.size() % kBlockSize) % kBlockSize;
    QByteArray out = data;
    switch (m_padding) {
    case PKCS7: {
        // PKCS7 always adds at least one byte: 20 bytes get twelve bytes of value 12, and aligned
        // data gets a whole block of sixteen bytes of value 16.
        const int count = n == 0 ? kBlockSize : n;
        out.append(count, char(count));
        break;
    }
    case ISO7816:
        // Aligned data gets nothing here; otherwise 0x80 comes first, then n - 1 zeros, so 20
        // bytes get 0x80 and 11 zeros.
        if (n > 0) {
            out.append(char(0x80));
            out.append(n - 1, '\0');
        }
        break;
    default:
        out.append(n, '\0');
        break;
    }
    return out;
}

void AesCipher::expandKey(const QByteArray &key)
{
    const u8 *sbox = tables().sbox;
    // The schedule has 44 words for AES-128 and 60 for AES-256; at 4 bytes each, the latter fills
    // all 240 bytes of m_roundKeys.
    const int words = 4 * (m_rounds + 1);
    u8 *w = m_roundKeys.data();
    std::memcpy(w, key.constData(), size_t(m_nk) * 4);
    u8 rcon = 0x01;
    for (int i = m_nk; i < words; ++i) {
        u8 temp[4];
        std::memcpy(temp, w + 4 * (i - 1), 4);
        // Every m_nk-th word is rotated, substituted and XORed with rcon. rcon doubles in the
        // field each time: 0x01, 0x02, and so on up to 0x80, then 0x1b.
        if (i % m_nk == 0) {
            const u8 first = temp[0];
            temp[0] = u8(sbox[temp[1]] ^ rcon);
            temp[1] = sbox[temp[2]];
            temp[2] = sbox[temp[3]];
            temp[3] = sbox[first];
            rcon = xtime(rcon);
        } else if (m_nk > 6 && i % m_nk == 4) {
            for (u8 &b : temp)
                b = sbox[b];
        }
        for (int k = 0; k < 4; ++k)
            w[4 * i + k] = u8(w[4 * (i - m_nk) + k] ^ temp[k]);
    }
}

void AesCipher::addRoundKey(int round)
{
    // Round keys lie 16 bytes apart, so round r uses bytes 16r to 16r + 15.
    xorInto(m_state.data(), m_roundKeys.data() + round * kBlockSize, kBlockSize);
}

// The state is kept in input order: byte r + 4c is row r of column c.
void AesCipher::cipherBlock(const u8 *in, u8 *out)
{
    const u8 *sbox = tables().sbox;
    u8 *s = m_state.data();
    std::memcpy(s, in, kBlockSize);
    addRoundKey(0);
    for (int round = 1; round <= m_rounds; ++round) {
        // SubBytes and ShiftRows together: row r moves r columns left.
        u8 t[kBlockSize];
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                t[r + 4 * c] = sbox[s[r + 4 * ((c + r) % 4)]];
        if (round != m_rounds) {
            for (int c = 0; c < 4; ++c) {
                u8 *col = t + 4 * c;
                const u8 a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
                // MixColumns without a multiply by 3: a0 ^ all ^ 2(a0 ^ a1) equals 2a0 ^ 3a1 ^ a2
                // ^ a3, and likewise for each rotated row.
                const u8 all = u8(a0 ^ a1 ^ a2 ^ a3);
                s[4 * c + 0] = u8(a0 ^ all ^ xtime(u8(a0 ^ a1)));
                s[4 * c + 1] = u8(a1 ^ all ^ xtime(u8(a1 ^ a2)));
                s[4 * c + 2] = u8(a2 ^ all ^ xtime(u8(a2 ^ a3)));
                s[4 * c + 3] = u8(a3 ^ all ^ xtime(u8(a3 ^ a0)));
            }
        } else {
            // The last round has no MixColumns.
            std::memcpy(s, t, kBlockSize);
        }
        addRoundKey(round);
    }
    std::memcpy(out, s, kBlockSize);
}

void AesCipher::invCipherBlock(const u8 *in, u8 *out)
{
    const u8 *inv = tables().invSbox;
    u8 *s = m_state.data();
    std::memcpy(s, in, kBlockSize);
    // Decryption uses the round keys from last to first and undoes each step in reverse order.
    addRoundKey(m_rounds);
    for (int round = m_rounds - 1; round >= 0; --round) {
        // InvShiftRows and InvSubBytes: row r moves r columns right.
        u8 t[kBlockSize];
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                t[r + 4 * ((c + r) % 4)] = inv[s[r + 4 * c]];
        std::memcpy(s, t, kBlockSize);
        // The round key is removed before InvMixColumns; round 0 then skips the mix, mirroring the
        // forward cipher's last round.
        addRoundKey(round);
        if (round != 0) {
            for (int c = 0; c < 4; ++c) {
                u8 *col = s + 4 * c;
                const u8 a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
                col[0] = u8(gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9));
                col[1] = u8(gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13));
                col[2] = u8(gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11));
                col[3] = u8(gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14));
            }
        }
    }
    std::memcpy(out, s, kBlockSize);
}

QByteArray AesCipher::encrypt(const QByteArray &data, const QByteArray &key, const QByteArray &iv)
{
    if (!prepare(key, iv))
        return QByteArray();
    // Padding applies in every mode, so CFB and OFB output here is always whole blocks.
    QByteArray out = pad(data);
    u8 *p = reinterpret_cast<u8 *>(out.data());
    const int blocks = out.size() / kBlockSize;
    u8 feedback[kBlockSize];
    if (m_mode != ECB)
        std::memcpy(feedback, iv.constData(), kBlockSize);
    for (int b = 0; b < blocks; ++b) {
        u8 *block = p + b * kBlockSize;
        switch (m_mode) {
        case ECB:
            cipherBlock(block, block);
            break;
        case CBC:
            // CBC XORs each block with the previous ciphertext block, the IV first, before
            // enciphering it.
            xorInto(block, feedback, kBlockSize);
            cipherBlock(block, block);
            std::memcpy(feedback, block, kBlockSize);
            break;
        case CFB:
            // CFB enciphers the previous ciphertext block and XORs the result into the plaintext;
            // the output then feeds the next block.
            cipherBlock(feedback, feedback);
            xorInto(block, feedback, kBlockSize);
            std::memcpy(feedback, block, kBlockSize);
            break;
        case OFB:
            // OFB's keystream is the IV enciphered over and over, independent of the data.
            cipherBlock(feedback, feedback);
            xorInto(block, feedback, kBlockSize);
            break;
        }
    }
    return out;
}

QByteArray AesCipher::decrypt(const QByteArray &data, const QByteArray &key, const QByteArray &iv)
{
    if (!prepare(key, iv))
        return QByteArray();
    // The block modes need whole blocks; the stream modes (CFB, OFB) end with
    // as many bytes as the last, possibly short, piece has.
    if ((m_mode == ECB || m_mode == CBC) && data.size() % kBlockSize != 0)
        return QByteArray();
    // out is decrypted in place, so the feedback that CBC and CFB need is read from in, the
    // untouched ciphertext.
    QByteArray out = data;
    u8 *p = reinterpret_cast<u8 *>(out.data());
    const u8 *in = reinterpret_cast<const u8 *>(data.constData());
    u8 feedback[kBlockSize];
    if (m_mode != ECB)
        std::memcpy(feedback, iv.constData(), kBlockSize);
    for (int off = 0; off < out.size(); off += kBlockSize) {
        const int n = qMin(kBlockSize, out.size() - off);
        u8 *block = p + off;
        switch (m_mode) {
        case ECB:
            invCipherBlock(block, block);
            break;
        case CBC:
            invCipherBlock(block, block);
            xorInto(block, feedback, kBlockSize);
            std::memcpy(feedback, in + off, kBlockSize);
            break;
        case CFB:
            // CFB and OFB decrypt with the forward cipher and XOR only n bytes, so a short last
            // piece stays short.
            cipherBlock(feedback, feedback);
            xorInto(block, feedback, n);
            // Only the last piece can be short, and nothing reads the feedback after it.
            if (n == kBlockSize)
                std::memcpy(feedback, in + off, kBlockSize);
            break;
        case OFB:
            cipherBlock(feedback, feedback);
            xorInto(block, feedback, n);
            break;
        }
    }
    return out;
}
