// Until the window exists: print the rate table.
#include <cstdio>

#include "model/RateTable.h"

int main() {
    ravok::PlainBaudLists lists;
    ravok::FillBaudLists("", lists, '.');
    for (std::string_view row : lists.settings) std::printf("%.*s\n", int(row.size()), row.data());
    std::printf("%zu rows, %zu rates\n", lists.settings.size() - 1, lists.rates.size());
    return 0;
}
