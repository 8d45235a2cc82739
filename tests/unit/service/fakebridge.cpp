// Stands in for the packet bridge in the global mode's unit test: takes any
// arguments and waits until it is killed.
#include <unistd.h>

int main()
{
    for (;;)
        pause();
}
