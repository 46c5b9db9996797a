// A small text tooltip for any element: use:tooltip={'Sync settings'}.
// The text is set as text, never as markup. The element is described by the
// tooltip while it shows.

export const TOOLTIP_SHOW_DELAY_MS = 400;
const GAP_PX = 6;

export interface TooltipOptions {
  text: string;
  placement?: 'top' | 'bottom' | 'left' | 'right';
}

type Param = string | TooltipOptions | null | undefined;

function normalise(param: Param): TooltipOptions | null {
  if (param === null || param === undefined) return null;
  if (typeof param === 'string') return param === '' ? null : { text: param };
  return param.text === '' ? null : param;
}

let counter = 0;

export function tooltip(node: HTMLElement, param: Param) {
  let options = normalise(param);
  let tip: HTMLDivElement | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const id = `qel-tooltip-${++counter}`;

  function place(): void {
    if (!tip) return;
    const anchor = node.getBoundingClientRect();
    const box = tip.getBoundingClientRect();
    const placement = options?.placement ?? 'bottom';
    let top = anchor.bottom + GAP_PX;
    let left = anchor.left + anchor.width / 2 - box.width / 2;
    if (placement === 'top') top = anchor.top - box.height - GAP_PX;
    if (placement === 'left' || placement === 'right') {
      top = anchor.top + anchor.height / 2 - box.height / 2;
      left = placement === 'left' ? anchor.left - box.width - GAP_PX : anchor.right + GAP_PX;
    }
    const maxLeft = window.innerWidth - box.width - 4;
    tip.style.left = `${Math.max(4, Math.min(left, maxLeft))}px`;
    tip.style.top = `${Math.max(4, top)}px`;
  }

  function show(): void {
    timer = null;
    if (!options || tip) return;
    tip = document.createElement('div');
    tip.className = 'qel-tooltip';
    tip.id = id;
    tip.setAttribute('role', 'tooltip');
    tip.textContent = options.text;
    document.body.appendChild(tip);
    node.setAttribute('aria-describedby', id);
    place();
  }

  function hide(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (tip) {
      tip.remove();
      tip = null;
      node.removeAttribute('aria-describedby');
    }
  }

  function schedule(): void {
    if (!options || tip || timer !== null) return;
    timer = setTimeout(show, TOOLTIP_SHOW_DELAY_MS);
  }

  function onKey(event: KeyboardEvent): void {
    if (event.key === 'Escape') hide();
  }

  node.addEventListener('pointerenter', schedule);
  node.addEventListener('pointerleave', hide);
  node.addEventListener('focusin', schedule);
  node.addEventListener('focusout', hide);
  node.addEventListener('pointerdown', hide);
  node.addEventListener('keydown', onKey);

  return {
    update(next: Param) {
      options = normalise(next);
      if (!options) hide();
      else if (tip) {
        tip.textContent = options.text;
        place();
      }
    },
    destroy() {
      hide();
      node.removeEventListener('pointerenter', schedule);
      node.removeEventListener('pointerleave', hide);
      node.removeEventListener('focusin', schedule);
      node.removeEventListener('focusout', hide);
      node.removeEventListener('pointerdown', hide);
      node.removeEventListener('keydown', onKey);
    },
  };
}
