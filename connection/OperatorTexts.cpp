#include "OperatorTexts.h"

#include "connection/LinkKinds.h"
#include "protocol/Session.h"
#include "protocol/VersionInfo.h"

#include <mutex>

std::string OpenErrorText(int kind) {
    const LinkKindRow* row = FindLinkKind(kind);
    return row != nullptr ? Tr(row->openErrorZh, row->openErrorEn) : std::string();
}

std::string OpenFailureText(const std::string& message, const std::string& cause) {
    return cause.empty() ? message : message + '\n' + cause;
}

std::string VersionMessageText(const CSession& session, int verdict) {
    switch (verdict) {
    case 1: {
        const std::string& x = g_strDevSeries;
        return Tr("机器版本比PC软件版本号低，只有版本号为“" + x + ".00到" + x +
                      ".99”之间的机器才能和该版本的PC软件连接.\n",
                  "If device version is lower than the software version, only the device at "
                  "version, " +
                      x + ".00" + " to " + x + ".99" + ", can be connected with this software.\n");
    }
    case 2: {
        // Rebuilt by the reply interpreter on the link's worker.
        std::string x;
        {
            std::lock_guard<CCriticalSection> lock(session.m_csComm);
            x = session.m_strSoftSeries;
        }
        return Tr("PC软件版本比机器版本号低，只有版本号为“" + x + ".00到" + x +
                      ".99”之间的PC软件才能和该版本的机器连接.\n",
                  "If software version is lower than the device version, only the software at "
                  "version, " +
                      x + ".00" + " to " + x + ".99" + ", can be connected with this device.\n");
    }
    case -1:
        return Tr("机器版本无法识别，不能和该版本的PC软件连接.\n",
                  "The device's version is not recognised; it cannot be connected with this "
                  "software.\n");
    default:
        return {};
    }
}

std::string SlaveAtConnectText() {
    return Tr("PC不能连接从机！", "PC cannot be connected to the slave!");
}

std::string SlaveWhileConnectedText() {
    return Tr("PC不能连接从机器！", "PC cannot be connected to the slave!");
}
