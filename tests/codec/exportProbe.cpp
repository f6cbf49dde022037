// SPDX-License-Identifier: Apache-2.0
// Nothing of its own: the probe library carries the whole codec archive and nothing else.
