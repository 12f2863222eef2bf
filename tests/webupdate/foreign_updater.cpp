// Stands where the updater should be but is another program: running it leaves a mark.
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc > 0)
        if (std::FILE* f = std::fopen((std::string(argv[0]) + ".ran").c_str(), "w"))
            std::fclose(f);
    return 0;
}
