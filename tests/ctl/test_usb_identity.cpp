// The switcher's USB identity has one source, the USB link's constants: the
// udev rule, the maintainer scripts' trigger, doctor and the help name the
// same device.
#include "ctl/Doctor.h"
#include "ctl/Options.h"
#include "links/UsbPort.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value);
    return text;
}

TEST(UsbIdentity, TextsAreTheConstants) {
    EXPECT_EQ(UsbIdText(), Hex4(USB_VENDOR_ID) + ":" + Hex4(USB_PRODUCT_ID));
    EXPECT_EQ(UsbVersionText(), Hex4(USB_VERSION));
}

// Every match in the rule names the constants; one of them opens the hidraw node.
TEST(UsbIdentity, UdevRuleMatchesTheConstants) {
    const std::string rule = ReadText(KX507_SOURCE_DIR "/packaging/70-kx507.rules");
    ASSERT_FALSE(rule.empty());
    // A plain scan: std::regex trips GCC 12's maybe-uninitialized warning in
    // the sanitizer builds.
    int vendors = 0, products = 0;
    for (const bool vendor : {true, false}) {
        const std::string key = vendor ? "ATTRS{idVendor}==\"" : "ATTRS{idProduct}==\"";
        for (std::size_t at = rule.find(key); at != std::string::npos;
             at = rule.find(key, at + key.size())) {
            const std::size_t start = at + key.size();
            const std::string value = rule.substr(start, rule.find('"', start) - start);
            EXPECT_EQ(value, Hex4(vendor ? USB_VENDOR_ID : USB_PRODUCT_ID)) << key << value;
            ++(vendor ? vendors : products);
        }
    }
    EXPECT_GE(vendors, 2);
    EXPECT_EQ(vendors, products);
    EXPECT_NE(rule.find(UsbIdText()), std::string::npos) << "the rule's comment names the device";
    EXPECT_NE(rule.find("SUBSYSTEM==\"hidraw\""), std::string::npos);
}

#if defined(KX507_POSTINST_PATH)
TEST(UsbIdentity, MaintainerScriptTriggersTheConstants) {
    const std::string script = ReadText(KX507_POSTINST_PATH);
    ASSERT_FALSE(script.empty());
    EXPECT_NE(script.find("--attr-match=idVendor=" + Hex4(USB_VENDOR_ID) +
                          " --attr-match=idProduct=" + Hex4(USB_PRODUCT_ID)),
              std::string::npos)
        << script;
    EXPECT_EQ(script.find("@KX507_"), std::string::npos) << "a placeholder was left: " << script;
}
#endif

TEST(UsbIdentity, HelpNamesTheConstants) {
    for (bool english : {false, true}) {
        const std::string help = CtlHelpText(english);
        EXPECT_NE(help.find(UsbIdText()), std::string::npos) << help;
        EXPECT_NE(help.find(UsbVersionText()), std::string::npos) << help;
    }
}

} // namespace
