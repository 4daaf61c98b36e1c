// The built-in actions and behaviours, used for a character whose pack has no XML of its own.
import actions from './actions.xml?raw';
import behaviors from './behaviors.xml?raw';

export const defaultActionsXml = actions;
export const defaultBehaviorsXml = behaviors;
