// Runs before every unit test file.
import '@testing-library/svelte/vitest';
import { afterEach } from 'vitest';
import { setTransport } from '../../src/lib/bridge/transport';
import { resetNoticeState } from '../../src/lib/notices';
import { resetStores } from '../../src/stores/registry';

// jsdom has no Web Animations; Svelte's transitions run on them. Every
// animation finishes at once, so outros remove their element right away.
if (typeof Element.prototype.animate !== 'function') {
  Element.prototype.animate = function animate() {
    const animation = {
      currentTime: 0,
      playState: 'finished',
      effect: null,
      onfinish: null as null | (() => void),
      cancel() {},
      finish() {},
    };
    void Promise.resolve().then(() => animation.onfinish?.());
    return animation as unknown as Animation;
  };
}

afterEach(() => {
  resetStores();
  resetNoticeState();
  setTransport(null);
  document.documentElement.classList.remove('is-hidden');
});
