// Starts PortAudio and ends. The stuck-audio test kills it at random points of its start, to
// leave JACK's shared database locked as a program that ends inside its start does.
#include <portaudio.h>

int main() {
  return Pa_Initialize() == paNoError ? 0 : 1;
}
