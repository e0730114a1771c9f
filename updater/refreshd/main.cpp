// The update service program.
#include "updater/refreshd.h"

int main() { return updater::RefreshdProcessMain(); }
