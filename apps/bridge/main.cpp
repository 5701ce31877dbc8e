// The simulator bridge: serves the simulator on this computer to the
// tracker on the local network.
#include "bridge_program.h"

int main(int argc, char** argv) { return bridgeprogram::Main(argc, argv); }
