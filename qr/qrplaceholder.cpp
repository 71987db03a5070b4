// replaced by the encoder
