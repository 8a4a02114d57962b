#include "Language.h"

int g_bEnglish = 0;
