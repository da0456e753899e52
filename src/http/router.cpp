// The request router. (Being written.)
