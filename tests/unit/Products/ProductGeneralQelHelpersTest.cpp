// The pure helpers of the device bring-up: the reported driver version, the
// PCIe link-status decoding and the message of each package load result.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Products/ProductGeneralQel.h"

namespace {

struct DriverVersionCase {
    BOOLEAN configured;
    ULONG value;
    std::uint8_t bytes[4];
    const char* text;
};

class DriverVersionTest : public ::testing::TestWithParam<DriverVersionCase> {};

TEST_P(DriverVersionTest, BytesAndText)
{
    const DriverVersionCase& c = GetParam();
    UCHAR bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    CHAR text[33];
    for (CHAR& ch : text) ch = 'x';
    ProductGeneralQel::BuildDriverVersion(c.configured, c.value, bytes, text);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes[i], c.bytes[i]) << "byte " << i;
    EXPECT_EQ(std::string(text), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DriverVersionTest,
    ::testing::Values(
        // Not configured: the built-in version, whatever the value.
        DriverVersionCase{FALSE, 0x12345678u, {1, 11, 44, 0}, "1.11.44.0"},
        DriverVersionCase{FALSE, 0u, {1, 11, 44, 0}, "1.11.44.0"},
        // Each nibble is a digit.
        DriverVersionCase{TRUE, 0x01114400u, {1, 17, 68, 0}, "01.11.44.00"},
        DriverVersionCase{TRUE, 0x12345678u, {0x12, 0x34, 0x56, 0x78}, "12.34.56.78"},
        // A high nibble 0xF drops its digit.
        DriverVersionCase{TRUE, 0xF1F1F4F0u, {0xF1, 0xF1, 0xF4, 0xF0}, "1.1.4.0"},
        // A later byte 0xFF is left out of the text, not out of the bytes.
        DriverVersionCase{TRUE, 0x01FF2300u, {0x01, 0xFF, 0x23, 0x00}, "01.23.00"},
        DriverVersionCase{TRUE, 0x010203FFu, {0x01, 0x02, 0x03, 0xFF}, "01.02.03"}));

struct PcieCase {
    USHORT status;
    UCHAR width;
    UCHAR speed;
    ULONG64 laneRate;
};

class PcieLinkStatusTest : public ::testing::TestWithParam<PcieCase> {};

TEST_P(PcieLinkStatusTest, WidthSpeedAndLaneRate)
{
    const PcieCase& c = GetParam();
    UCHAR width = 0;
    UCHAR speed = 0;
    ULONG64 rate = 12345;
    ProductGeneralQel::DecodePcieLinkStatus(c.status, &width, &speed, &rate);
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(speed, c.speed);
    EXPECT_EQ(rate, c.laneRate);
}

constexpr USHORT Link(unsigned width, unsigned speed, unsigned high = 0)
{
    return static_cast<USHORT>((high << 10) | (width << 4) | speed);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PcieLinkStatusTest,
    ::testing::Values(
        PcieCase{Link(1, 1), 1, 0x14, 2500}, PcieCase{Link(2, 2), 2, 0x15, 5000},
        PcieCase{Link(4, 3), 4, 0x16, 8000}, PcieCase{Link(8, 4), 8, 0x17, 16000},
        PcieCase{Link(16, 3), 16, 0x16, 8000},
        // Widths that are not a lane count, and speeds without a code.
        PcieCase{Link(12, 5), 255, 255, 0}, PcieCase{Link(0, 0), 255, 255, 0},
        PcieCase{Link(3, 1), 255, 0x14, 2500}, PcieCase{Link(32, 2), 255, 0x15, 5000},
        PcieCase{Link(63, 15), 255, 255, 0},
        // Bits above the width field do not change it.
        PcieCase{Link(4, 3, 0x3F), 4, 0x16, 8000}));

struct PackageCase {
    LONG result;
    BOOLEAN sameName;
    ULONG message;
};

class PackageMessageTest : public ::testing::TestWithParam<PackageCase> {};

TEST_P(PackageMessageTest, MessageOfResult)
{
    const PackageCase& c = GetParam();
    EXPECT_EQ(ProductGeneralQel::PackageMessageOf(c.result, c.sameName), c.message)
        << "result " << c.result << " same name " << int(c.sameName);
}

INSTANTIATE_TEST_SUITE_P(
    Values, PackageMessageTest,
    ::testing::Values(
        PackageCase{0, TRUE, 0x60040058u}, PackageCase{-2, TRUE, 0x60040058u},
        PackageCase{-4, TRUE, 0x60040058u}, PackageCase{0, FALSE, 0x6004005Fu},
        PackageCase{-2, FALSE, 0x6004005Fu}, PackageCase{-4, FALSE, 0x6004005Fu},
        PackageCase{-7, TRUE, 0xE004005Du}, PackageCase{-7, FALSE, 0xE004005Du},
        PackageCase{-8, TRUE, 0xE004005Du}, PackageCase{-8, FALSE, 0xE004005Du},
        PackageCase{-5, FALSE, 0xE004006Du}, PackageCase{-9, FALSE, 0xE004005Au},
        PackageCase{-10, FALSE, 0xE004005Bu}, PackageCase{-12, FALSE, 0xE004005Cu},
        PackageCase{-11, FALSE, 0xE0040059u}, PackageCase{-13, FALSE, 0xE0040059u},
        PackageCase{-14, FALSE, 0xE0040059u}, PackageCase{-6, TRUE, 0xE0040059u},
        PackageCase{-3, FALSE, 0xE0040059u}));

}  // namespace
