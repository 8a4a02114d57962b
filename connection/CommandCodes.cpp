#include "CommandCodes.h"

#include "OperatorTexts.h"

const CommandCode kCommandCodes[kCommandCodeCount] = {
    {"状态查询", "command Status query", "6a 6a 6a 01 01 01", "6a 6a 6a 01 N1 N2", true},
    {"A<->C状态", "A<->C status", "6a 6a 6a 02 00 00", "6a 6a 6a 02 00 00", false},
    {"B<->C状态", "B<->C status", "6a 6a 6a 02 00 01", "6a 6a 6a 02 00 00", false},
};

std::string CommandLegendText() {
    return Tr("返回代码   N1:  00:主机状态，01:从机状态    N2:  00:A<->C   01:B<->C",
              "Return code N1:00:Host status ,01:Slave status    N2:00:A<->C   01:B<->C");
}
