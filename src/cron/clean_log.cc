#include "cron/clean_log.h"

void cleanLog() {}
void CleanLog(std::stop_token) {}
