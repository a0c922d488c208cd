// The query-by-example template of people searches: one text per field the
// search may place a condition on (an empty text places none; two double
// quotes ask for an empty field; a follow-up date of year 111 asks for an
// entry without a date).
#pragma once
#include <cstdint>

#pragma pack(push, 1)
struct stQBE_Search {
    char lastName[40];
    char firstName[30];
    char initial[3];
    char salutation[20];
    char title[40];
    char company[60];
    char userFieldValue[100];
    char nickname[20];
    uint32_t followUp; // un_date_time
    char address1[40];
    char address2[40];
    char address3[40];
    char city[25];
    char state[16];
    char zipFrom[11];
    char zipTo[11];
    char country[25];
    char phone[20];
    char extension[10];
    char text[61378];
    char custom[12][41];
};
#pragma pack(pop)
static_assert(sizeof(stQBE_Search) == 62425);
