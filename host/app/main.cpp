#include <cstdio>

int main()
{
    std::printf("Lanternwick %s\n", LW_VERSION);
    return 0;
}
