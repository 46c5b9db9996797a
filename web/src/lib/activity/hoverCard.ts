// Where an activity entry's hover card goes: beside the pointer, inside the
// window, above the row when there is room for it there.

export const HOVER_CARD_MARGIN_PX = 12;
export const HOVER_CARD_GAP_PX = 8;
// Rows whose top is further down than this get the card above them.
export const HOVER_CARD_ABOVE_THRESHOLD_PX = 196;

export function hoverCardWidth(windowWidth: number): number {
  return Math.min(520, Math.max(280, Math.floor(windowWidth * 0.42)));
}

// The card's left edge; a window too narrow for both margins keeps the left one.
export function hoverCardLeft(centreX: number, width: number, windowWidth: number): number {
  const max = windowWidth - width - HOVER_CARD_MARGIN_PX;
  return Math.max(HOVER_CARD_MARGIN_PX, Math.min(centreX - width / 2, max));
}

export interface HoverCardVertical {
  // Set when the card sits above the row: its bottom edge from the window's bottom.
  bottom: number | null;
  // Set when the card sits below the row.
  top: number | null;
}

export function hoverCardVertical(
  rowTop: number,
  rowBottom: number,
  windowHeight: number,
): HoverCardVertical {
  if (rowTop > HOVER_CARD_ABOVE_THRESHOLD_PX) {
    return { bottom: windowHeight - rowTop + HOVER_CARD_GAP_PX, top: null };
  }
  return { top: rowBottom + HOVER_CARD_GAP_PX, bottom: null };
}
