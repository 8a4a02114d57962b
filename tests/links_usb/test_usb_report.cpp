// Report chunking and the link's timing defaults: pure tables, no device.
#include "links/UsbPort.h"
#include "protocol/Session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(UsbTimingsTest, DefaultsAreTheProgramsValuesAndScalingKeepsTheLimit) {
    struct Row {
        const char* name;
        int UsbTimings::*field;
        int value;
        int scaledByTenth;
    };
    const Row rows[] = {
        {"wait time-out", &UsbTimings::waitTimeoutMs, 5000, 500},
        {"pause after every pass", &UsbTimings::passPauseMs, 100, 10},
        {"pause after each event reset", &UsbTimings::eventResetPauseMs, 50, 5},
        {"retry limit", &UsbTimings::retryLimit, 2, 2},
    };
    const UsbTimings defaults;
    const UsbTimings scaled = defaults.Scaled(0.1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(defaults.*row.field, row.value);
        EXPECT_EQ(scaled.*row.field, row.scaledByTenth);
    }
    // A tiny factor never turns a wait into a busy loop.
    EXPECT_GE(defaults.Scaled(1e-6).waitTimeoutMs, 1);
    EXPECT_EQ(USB_VENDOR_ID, 0x0483);
    EXPECT_EQ(USB_PRODUCT_ID, 0x5750);
    EXPECT_EQ(USB_VERSION, 0x0200);
}

// Fills the session's m_byUsbSendBuf with a frame of `length` payload bytes
// whose bytes are all non-zero, so that padding shows as zeros.
void FillFrame(CSession& session, BYTE length) {
    session.InitFrameBuffers();
    BYTE* send = session.m_byUsbSendBuf;
    send[OFF_LENGTH] = length;
    const std::size_t frame = FrameLength(send);
    for (std::size_t i = 4; i < frame; ++i)
        if (i != OFF_LENGTH)
            send[i] = static_cast<BYTE>(0x80 | (i & 0x7F));
}

// One session's USB send buffer and the report it is cut into.
class MakeUsbReportTest : public ::testing::Test {
protected:
    CSession session;
    BYTE* send = session.m_byUsbSendBuf;
    BYTE report[USB_REPORT_SIZE] = {};
};

TEST_F(MakeUsbReportTest, FramesGoOutIn64ByteChunksWithZeroPadding) {
    struct Row {
        BYTE length;
        std::size_t frameBytes;
        std::vector<std::size_t> chunk; // frame bytes carried by each report
    };
    const Row rows[] = {
        {15, 29, {29}},      // every request the program builds
        {50, 64, {64}},      // exactly one report
        {51, 65, {64, 1}},   // one byte over: a second report of 1 byte and 63 zeros
        {98, 112, {64, 48}}, // the longest frame: 48 bytes and 16 zeros
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "Length " << int(row.length));
        FillFrame(session, row.length);
        ASSERT_EQ(FrameLength(send), row.frameBytes);

        std::vector<std::vector<BYTE>> reports;
        while (send[BK_CHUNK_DONE] == 0 && reports.size() < 4) {
            std::memset(report, 0xEE, sizeof report); // stale bytes must go
            MakeUsbReport(send, report);
            reports.emplace_back(report, report + USB_REPORT_SIZE);
        }
        ASSERT_EQ(reports.size(), row.chunk.size());

        std::size_t pos = 0;
        for (std::size_t r = 0; r < reports.size(); ++r) {
            SCOPED_TRACE(testing::Message() << "report " << r);
            EXPECT_EQ(reports[r][0], 0) << "report id";
            for (std::size_t k = 0; k < USB_CHUNK_SIZE; ++k) {
                const BYTE want = k < row.chunk[r] ? send[pos + k] : 0;
                ASSERT_EQ(reports[r][1 + k], want) << "byte " << k + 1;
            }
            pos += row.chunk[r];
        }
        EXPECT_EQ(pos, row.frameBytes);
        // The position stays on the last chunk, so a resend must clear it.
        EXPECT_EQ(send[BK_CHUNK_POS], 64 * (row.chunk.size() - 1));
    }
}

TEST_F(MakeUsbReportTest, DamagedLengthNeverCopiesPastTheFrameBuffer) {
    // Length 200 would make a 214-byte "frame" in a 138-byte buffer.
    FillFrame(session, 15);
    send[OFF_LENGTH] = 200;
    int reports = 0;
    while (send[BK_CHUNK_DONE] == 0 && reports < 4) {
        MakeUsbReport(send, report);
        ++reports;
    }
    EXPECT_EQ(reports, 2); // 112 bytes at most: the bookkeeping bytes never go out
    for (std::size_t k = 112 - 64 + 1; k < USB_REPORT_SIZE; ++k)
        EXPECT_EQ(report[k], 0) << "byte " << k;
}

} // namespace
