import { windowLabel } from '../client/event.js';

document.body.dataset.label = windowLabel();
