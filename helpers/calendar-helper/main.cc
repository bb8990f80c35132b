#include "helpers/calendar-helper/calendar_helper.h"

int main(int argc, char** argv) { return pellora::calendar_helper::calendar_helper_main(argc, argv); }
