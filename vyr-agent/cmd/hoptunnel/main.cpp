/*
 * Hands the command line to hoptunnel::Main and exits with its result.
 */
#include "vyr-agent/pkg/hoptunnel/hoptunnel.hpp"

int main(int argc, char** argv) { return hoptunnel::Main(argc, argv); }
