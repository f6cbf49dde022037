// Nothing of its own: the probe library carries the whole codec archive and nothing else.
