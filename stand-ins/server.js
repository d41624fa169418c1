// Entry script of the packaged node facade. The stand-in facade serves the desktop API
// itself; this file marks the packaged entry point that the desktop hands to it.
