// Conversions between mq numbers and GMP for the differential tests.
#pragma once

#include "usb/crypto/mq.h"

#include <gmp.h>

#include <string>
#include <vector>

namespace MorvakTest {

// A GMP integer with RAII.
class Mpz {
public:
    Mpz() { mpz_init(m_value); }
    explicit Mpz(const char* text, int base = 10) { mpz_init_set_str(m_value, text, base); }
    ~Mpz() { mpz_clear(m_value); }
    Mpz(Mpz const&) = delete;
    Mpz& operator=(Mpz const&) = delete;
    mpz_ptr get() { return m_value; }
    mpz_srcptr get() const { return m_value; }
    std::string hex() const
    {
        std::vector<char> text(mpz_sizeinbase(m_value, 16) + 2);
        mpz_get_str(text.data(), 16, m_value);
        return text.data();
    }

private:
    mpz_t m_value;
};

// An mq number owned by the test.
class Mq {
public:
    Mq() : m_n(Morvak::mqNew()) { }
    explicit Mq(const std::string& hex) : Mq() { Morvak::mqSetHex(m_n, hex.c_str()); }
    ~Mq() { Morvak::mqFree(&m_n); }
    Mq(Mq const&) = delete;
    Mq& operator=(Mq const&) = delete;
    Morvak::MqNumber* get() const { return m_n; }
    std::string hex() const
    {
        std::string text(Morvak::mqdHexSize(m_n->used), '\0');
        Morvak::mqGetHex(m_n, text.data(), text.size());
        return text.c_str();
    }

private:
    Morvak::MqNumber* m_n;
};

inline std::string hexOf(const Morvak::MqDigit* digits, uint64_t n)
{
    std::string text(Morvak::mqdHexSize(n), '\0');
    Morvak::mqdToHex(text.data(), text.size(), digits, n);
    return text.c_str();
}

inline void setMpz(Mpz& target, const Morvak::MqDigit* digits, uint64_t n)
{
    mpz_set_str(target.get(), hexOf(digits, n).c_str(), 16);
}

} // namespace MorvakTest
